#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_file.hpp"
#include "profile/records.hpp"

namespace orvelvpn::profile {

// Domestic services that sing-box reaches past the tunnel, resolved by the system resolver.
extern const std::vector<std::string> DIRECT_DOMAIN_SUFFIXES;

// What the urltest group probes when the caller names nothing else.
extern const std::string DEFAULT_URLTEST_URL;

// Positions in StoredProfile::profiles, counted from 0, in the order the outbounds are made.
using ProfileIndices = std::vector<int>;

// The configuration sing-box runs with. profile_indices absent means every tunnel in stored
// order; direct_domain_suffixes absent means DIRECT_DOMAIN_SUFFIXES, while an empty list means
// no direct suffixes at all. An empty selection or a position outside the tunnel list throws
// orvelvpn::Error.
Json build_sing_box_config(
    const StoredProfile& profile, const std::optional<ProfileIndices>& profile_indices = std::nullopt,
    const std::string& test_url = DEFAULT_URLTEST_URL,
    const std::optional<std::vector<std::string>>& direct_domain_suffixes = std::nullopt);

// Builds the document and replaces SING_BOX_CONFIG_PATH() with it; returns that path. Nothing is
// written when the build fails.
std::filesystem::path write_sing_box_config(
    const StoredProfile& profile, const std::optional<ProfileIndices>& profile_indices = std::nullopt,
    const std::string& test_url = DEFAULT_URLTEST_URL,
    const std::optional<std::vector<std::string>>& direct_domain_suffixes = std::nullopt);

}  // namespace orvelvpn::profile
