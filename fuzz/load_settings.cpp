// settings.json as any program may have left it.
#include "common/json_file.hpp"
#include "fuzz_support.hpp"
#include "profile/data_files.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::home();
  fuzz::write_file(profile::SETTINGS_PATH(), fuzz::as_text(data, size));
  // There is no early return as for a profile: whatever the bytes, a full settings object must
  // come back.
  const Json settings = profile::load_settings();
  // Checked first because the iterator steps below rely on three members. Their expected order is
  // not alphabetical, so it also tests that Json keeps the order of insertion.
  fuzz::check(settings.is_object() && settings.size() == 3, "the settings have their three members");
  auto it = settings.begin();
  fuzz::check(it.key() == "auto_connect" && it->is_boolean(), "auto_connect comes first, a flag");
  ++it;
  fuzz::check(it.key() == "telegram_proxy_prompted" && it->is_boolean(), "telegram_proxy_prompted, a flag");
  ++it;
  fuzz::check(it.key() == "server" && it->is_string(), "server comes last, a text");
  profile::save_settings(settings);
  fuzz::check(profile::load_settings() == settings, "saved settings load again unchanged");
  return 0;
}
