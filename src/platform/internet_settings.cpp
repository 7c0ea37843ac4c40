/*
 * Chooses the settings store through one process-wide atomic pointer; while it is null, lookups go
 * to the platform's own store.
 */
#include "platform/internet_settings.hpp"

#include <atomic>

namespace orvelvpn::platform {

namespace {
std::atomic<InternetSettingsStore*> installed{nullptr};
}

InternetSettingsStore& internet_settings() {
  InternetSettingsStore* store = installed.load();
  return store ? *store : system_internet_settings();
}

InternetSettingsStore* install_internet_settings(InternetSettingsStore* store) {
  return installed.exchange(store);
}

}  // namespace orvelvpn::platform
