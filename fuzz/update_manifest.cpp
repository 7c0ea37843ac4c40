// The update manifest as the installed build's update check reads it.
#include "common/error.hpp"
#include "fuzz_support.hpp"
#include "updater/update.hpp"

using namespace orvelvpn;

namespace {
std::string_view g_manifest;
// Serves both as the version handed to the check and as the bar an offer must clear: an offer of
// 1.0.58 itself fails, 1.0.59 passes.
constexpr const char* CURRENT = "1.0.58";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool served = (fuzz::serve([](const net::Request&) { return std::string(g_manifest); }), true);
  (void)served;
  // Set before check_for_update(), because the handler reads this global when the request comes
  // in.
  g_manifest = fuzz::as_text(data, size);
  updater::UpdateOptions options;
  options.installed_build = true;
  try {
    const std::optional<updater::UpdateInfo> info =
        updater::check_for_update(CURRENT, std::chrono::seconds(5), options);
    // No offer passes without a comparison, as does an Error.
    if (info) {
      fuzz::check(updater::normalize_version(info->version) > updater::normalize_version(CURRENT),
                  "only a newer build is offered");
    }
  } catch (const Error&) {
  }
  return 0;
}
