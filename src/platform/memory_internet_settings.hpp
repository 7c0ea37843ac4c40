#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/internet_settings.hpp"

namespace orvelvpn::platform {

// An Internet Settings key held in memory, for tests. Thread-safe.
class MemoryInternetSettings : public InternetSettingsStore {
 public:
  std::unique_ptr<InternetSettingsKey> open_for_reading() override;
  std::unique_ptr<InternetSettingsKey> open_for_setting() override;
  void notify(std::uint32_t option) noexcept override;

  void put(const std::string& name, SettingsValue value);
  void erase(const std::string& name);
  std::optional<SettingsValue> get(const std::string& name) const;
  std::map<std::string, SettingsValue> values() const;

  // The options notified so far, in order.
  std::vector<std::uint32_t> notifications() const;

  // Failure injection: the key is missing (neither open works); the key can be read but not
  // opened for setting; the n-th value set from now on fails (0: none fails).
  void set_key_exists(bool exists);
  void set_deny_setting(bool deny);
  void fail_set_number(int n);

 private:
  class Key;

  mutable std::mutex mutex_;
  std::map<std::string, SettingsValue> values_;
  std::vector<std::uint32_t> notifications_;
  bool key_exists_ = true;
  bool deny_setting_ = false;
  int sets_until_failure_ = 0;
};

// Installs a store for the lifetime of the object, then puts back the one before.
class ScopedInternetSettings {
 public:
  explicit ScopedInternetSettings(InternetSettingsStore& store)
      : previous_(install_internet_settings(&store)) {}
  ~ScopedInternetSettings() { install_internet_settings(previous_); }
  ScopedInternetSettings(const ScopedInternetSettings&) = delete;
  ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;

 private:
  InternetSettingsStore* previous_;
};

}  // namespace orvelvpn::platform
