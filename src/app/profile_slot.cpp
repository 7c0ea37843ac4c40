/*
 * Holds the current access behind the profile lock and renews it from the service before a
 * connection. A refresh takes a snapshot of the reference with its generation, imports while
 * holding no lock of its own, and swaps the result in only if the generation still matches. A slow
 * import therefore neither blocks readers here nor undoes what the user installed or removed
 * meanwhile. Profiles are shared as const, so a reader's reference stays valid after a swap.
 */
#include "app/profile_slot.hpp"

#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "profile/data_files.hpp"

namespace orvelvpn::app {

namespace {

[[noreturn]] void no_access() { throw Error("Нет сохранённого доступа", ErrorKind::RuntimeError); }

}  // namespace

ProfileSlot::Snapshot ProfileSlot::snapshot() const {
  std::lock_guard lock(profile::profile_lock());
  return {profile_, generation_};
}

std::shared_ptr<const profile::StoredProfile> ProfileSlot::get() const {
  std::lock_guard lock(profile::profile_lock());
  return profile_;
}

void ProfileSlot::install(std::shared_ptr<const profile::StoredProfile> next) {
  std::lock_guard lock(profile::profile_lock());
  // The swap leaves the old profile in the parameter, which is destroyed after the lock is
  // released.
  profile_.swap(next);
  ++generation_;
}

bool ProfileSlot::replace_refreshed(std::uint64_t generation,
                                    std::shared_ptr<const profile::StoredProfile> refreshed) {
  std::lock_guard lock(profile::profile_lock());
  if (generation != generation_ || !profile_) return false;
  // The generation stays unchanged here, so of two refreshes started from the same snapshot both
  // are accepted and the later one wins.
  profile_.swap(refreshed);
  // Under the same lock, so a reset cannot delete the file between the swap and the save
  // and then find it written again.
  profile::save_profile(*profile_);
  return true;
}

std::shared_ptr<const profile::StoredProfile> detail::_refresh_profile_before_connect(
    ProfileSlot& slot, const profile::AccessOptions& access, const LogLine& log) {
  const auto start = slot.snapshot();
  if (!start.profile) no_access();

  std::vector<std::string> candidates;
  for (const std::string* value : {&start.profile->public_code, &start.profile->cabinet_url}) {
    std::string candidate = text::trim(*value);
    if (!candidate.empty()) candidates.push_back(std::move(candidate));
  }

  for (const auto& candidate : candidates) {
    std::shared_ptr<const profile::StoredProfile> refreshed;
    // Only the import is inside the try. An exception from the save in replace_refreshed reaches
    // the caller, with the new profile already in the slot.
    try {
      refreshed = std::make_shared<const profile::StoredProfile>(
          profile::import_input(candidate, access, profile::InputOrigin::service));
    } catch (const std::exception& e) {
      log(std::string("Обновление профиля перед подключением не удалось: ") + e.what());
      continue;
    }
    if (!slot.replace_refreshed(start.generation, refreshed)) {
      // Reset or replaced by the user meanwhile: their choice stands.
      auto now = slot.get();
      if (!now) no_access();
      return now;
    }
    log("Профиль обновлён перед подключением: " + std::to_string(refreshed->profiles.size()) + " серверов.");
    return refreshed;
  }

  // Read again instead of returning start.profile, since the user may have imported or reset
  // during the failed attempts.
  auto now = slot.get();
  if (!now) no_access();
  return now;
}

}  // namespace orvelvpn::app
