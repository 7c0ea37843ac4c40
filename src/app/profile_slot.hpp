#pragma once

// The current access, shared by the UI thread and the workers that refresh it. Free of Qt.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "profile/access.hpp"
#include "profile/records.hpp"

namespace orvelvpn::app {

// One shared reference guarded by the profile lock (profile::profile_lock()). Readers work
// on the snapshot they took. The generation counts what the user installed or removed
// (import, reset), so a refresh that started before that does not bring an old access back.
class ProfileSlot {
 public:
  struct Snapshot {
    std::shared_ptr<const profile::StoredProfile> profile;
    std::uint64_t generation = 0;
  };

  Snapshot snapshot() const;
  std::shared_ptr<const profile::StoredProfile> get() const;

  // The user's own change: a fresh import or a reset (nullptr).
  void install(std::shared_ptr<const profile::StoredProfile> next);

  // Replaces the current profile with a refreshed one and saves it, both under the lock,
  // unless something was installed since `generation` or there is no profile any more.
  // True when replaced; a failing save is thrown after the replacement.
  bool replace_refreshed(std::uint64_t generation, std::shared_ptr<const profile::StoredProfile> refreshed);

 private:
  std::shared_ptr<const profile::StoredProfile> profile_;
  std::uint64_t generation_ = 0;
};

using LogLine = std::function<void(const std::string&)>;

namespace detail {

// Re-imports the current profile from its public code, then its cabinet link (both the
// service's, so a plain-HTTP subscription address among them is refused), and installs
// the first result. A failed candidate is only logged; with no success the stored profile is
// used. Throws "Нет сохранённого доступа" when there is no profile, also when a reset took
// it away meanwhile. Runs on a worker.
std::shared_ptr<const profile::StoredProfile> _refresh_profile_before_connect(
    ProfileSlot& slot, const profile::AccessOptions& access, const LogLine& log);

}  // namespace detail

}  // namespace orvelvpn::app
