#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/json_file.hpp"
#include "platform/files.hpp"
#include "profile/records.hpp"

namespace orvelvpn::profile {

// Locations below the user's profile directory. They follow USERPROFILE at each call, so
// a test can point them at its own temporary directory; in the program they never change.
std::filesystem::path APP_DIR();
std::filesystem::path OLD_APP_DIR();
std::filesystem::path LOG_DIR();
std::filesystem::path SETTINGS_PATH();
std::filesystem::path PROFILE_PATH();
std::filesystem::path SING_BOX_CONFIG_PATH();

// Files of the data directory as the logs and the report's tails reach them: one component
// at a time below it, never through a link (platform/files.hpp).
platform::FileBelow data_file(const std::filesystem::path& relative);
platform::FileBelow APP_LOG_FILE();       // logs/orvelvpn-app.log
platform::FileBelow SING_BOX_LOG_FILE();  // logs/sing-box.log

// Makes the data and logs directories, first copying the former program's directory once.
// On POSIX both are made for the user alone (0700). The first call after
// set_instance_claimed(true) also removes the temporaries that an earlier run killed in the
// middle of a save left beside profile.json, settings.json and sing-box.json.
void ensure_dirs();

// Called once this process holds the single-instance port: from then on no other instance
// writes the data directory, so leftover temporaries there are nobody's.
void set_instance_claimed(bool claimed);

// The settings map: always "auto_connect", "telegram_proxy_prompted", "server" in order.
Json load_settings();
void save_settings(const Json& settings);

// How the messages of a damaged stored tunnel begin.
inline constexpr std::string_view STORED_TUNNEL_DEFECT = "Сохранённый профиль повреждён: ";

// One tunnel in its stored form ("flow" only when set), and back. The reader refuses a member
// it does not name, a missing one and a value of another type (a port beyond int too), each
// with a message that begins with `defect`; it checks nothing else.
Json tunnel_to_json(const VlessProfile& tunnel);
VlessProfile tunnel_from_json(const Json& record, std::string_view defect = STORED_TUNNEL_DEFECT);

Json profile_to_json(const StoredProfile& profile);
StoredProfile profile_from_json(const Json& doc);

// Writes of profile.json are serialised by this lock; the window's profile lock is it.
std::recursive_mutex& profile_lock();

void save_profile(const StoredProfile& profile);
std::optional<StoredProfile> load_profile();
// Deletes profile.json and sing-box.json; the settings stay.
void reset_profile();

}  // namespace orvelvpn::profile
