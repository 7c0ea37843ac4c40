/*
 * Serves settings from a map under one mutex, in place of a real registry key. The open methods
 * hand out Key objects that hold no data of their own: they read and write the store's map
 * directly, so a value set through one key is seen at once by get and by the other keys. A Key
 * refers back to its store, which must therefore outlive it. The failure switches are consulted at
 * open, at query and at set, while put, erase and get bypass them.
 */
#include "platform/memory_internet_settings.hpp"

#include "platform/internet_settings_internal.hpp"

namespace orvelvpn::platform {

class MemoryInternetSettings::Key : public InternetSettingsKey {
 public:
  Key(MemoryInternetSettings& store, bool for_setting) : store_(store), for_setting_(for_setting) {}

  // Checks key_exists_ again, so a key opened earlier starts to throw once set_key_exists(false)
  // is called. A missing name is an empty result, not an error.
  std::optional<SettingsValue> query(const std::string& name) override {
    std::lock_guard lock(store_.mutex_);
    if (!store_.key_exists_) throw detail::key_missing_error();
    auto it = store_.values_.find(name);
    if (it == store_.values_.end()) return std::nullopt;
    return it->second;
  }

  void set_dword(const std::string& name, std::uint32_t value) override {
    set(name, SettingsValue::of_number(value));
  }
  void set_string(const std::string& name, const std::string& value) override {
    set(name, SettingsValue::of_string(value));
  }

 private:
  void set(const std::string& name, SettingsValue value) {
    std::lock_guard lock(store_.mutex_);
    if (!for_setting_) throw detail::access_denied_error();
    if (!store_.key_exists_) throw detail::key_missing_error();
    // Counts down only sets that passed the checks above. After fail_set_number(2) the first set
    // takes the counter to 1 and is stored, the second takes it to 0 and throws before the map
    // changes, and later sets work again because 0 means off.
    if (store_.sets_until_failure_ > 0 && --store_.sets_until_failure_ == 0)
      throw detail::access_denied_error();
    store_.values_[name] = std::move(value);
  }

  MemoryInternetSettings& store_;
  bool for_setting_;
};

std::unique_ptr<InternetSettingsKey> MemoryInternetSettings::open_for_reading() {
  std::lock_guard lock(mutex_);
  if (!key_exists_) throw detail::key_missing_error();
  return std::make_unique<Key>(*this, false);
}

std::unique_ptr<InternetSettingsKey> MemoryInternetSettings::open_for_setting() {
  std::lock_guard lock(mutex_);
  if (!key_exists_) throw detail::key_missing_error();
  // Denial is tested only here, so a key already open for setting keeps writing after
  // set_deny_setting(true).
  if (deny_setting_) throw detail::access_denied_error();
  return std::make_unique<Key>(*this, true);
}

void MemoryInternetSettings::notify(std::uint32_t option) noexcept {
  std::lock_guard lock(mutex_);
  notifications_.push_back(option);
}

void MemoryInternetSettings::put(const std::string& name, SettingsValue value) {
  std::lock_guard lock(mutex_);
  values_[name] = std::move(value);
}

void MemoryInternetSettings::erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  values_.erase(name);
}

std::optional<SettingsValue> MemoryInternetSettings::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, SettingsValue> MemoryInternetSettings::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::vector<std::uint32_t> MemoryInternetSettings::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// The values stay in the map while the key is marked missing and are readable again once it is
// marked present.
void MemoryInternetSettings::set_key_exists(bool exists) {
  std::lock_guard lock(mutex_);
  key_exists_ = exists;
}

void MemoryInternetSettings::set_deny_setting(bool deny) {
  std::lock_guard lock(mutex_);
  deny_setting_ = deny;
}

void MemoryInternetSettings::fail_set_number(int n) {
  std::lock_guard lock(mutex_);
  sets_until_failure_ = n;
}

}  // namespace orvelvpn::platform
