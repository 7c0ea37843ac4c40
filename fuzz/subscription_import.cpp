// The whole way from a downloaded subscription body to a stored profile, and back from its
// file form: what import_input keeps must load again unchanged.
#include "common/error.hpp"
#include "common/json_file.hpp"
#include "fuzz_support.hpp"
#include "profile/access.hpp"
#include "profile/data_files.hpp"
#include "profile/links_internal.hpp"

using namespace orvelvpn;

namespace {
std::string_view g_body;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool served = (fuzz::serve([](const net::Request&) { return std::string(g_body); }), true);
  (void)served;
  g_body = fuzz::as_text(data, size);
  profile::StoredProfile p;
  try {
    p = profile::import_input("https://subscriptions.fuzz.invalid/sub/1");
  } catch (const Error&) {
    return 0;
  }
  fuzz::check(!p.profiles.empty(), "an imported profile holds a tunnel");
  for (const auto& tunnel : p.profiles) {
    fuzz::check(profile::detail::_is_supported_profile(tunnel),
                "an imported profile holds only supported tunnels");
  }
  fuzz::check(p.local_id == profile::detail::_local_id_for(p.profiles), "the local id names the tunnels");
  const Json doc = json_file::parse_strict(json_file::dump_document(profile::profile_to_json(p)));
  fuzz::check(profile::profile_from_json(doc) == p, "a stored profile loads again unchanged");
  return 0;
}
