// previous_proxy.json as any program may have left it, restored into an in-memory Internet
// Settings key: applied at most once, dropped whatever it holds.
#include <filesystem>

#include "fuzz_support.hpp"
#include "platform/memory_internet_settings.hpp"
#include "proxy/system_proxy.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::MemoryInternetSettings store;
  static const bool installed = (platform::install_internet_settings(&store), true);
  (void)installed;
  fuzz::home();
  fuzz::write_file(proxy::PREVIOUS_PROXY_PATH(), fuzz::as_text(data, size));
  const std::size_t notified = store.notifications().size();
  const bool restored = proxy::restore_previous_proxy();
  fuzz::check(!std::filesystem::exists(proxy::PREVIOUS_PROXY_PATH()), "the saved copy is gone afterwards");
  fuzz::check(store.notifications().size() == notified + (restored ? 2 : 0),
              "WinINet hears of a restore, and only of one");
  if (restored) fuzz::check(!proxy::has_unrestored_proxy(), "nothing is left to restore");
  return 0;
}
