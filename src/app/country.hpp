#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/controller.hpp"
#include "profile/records.hpp"

namespace orvelvpn::app {

// The countries of the menu, in menu order; the first is the default choice.
enum class Country { germany, finland, russia };

// Their labels, as the menu shows them and settings.json stores them.
inline constexpr std::array<std::string_view, 3> COUNTRY_CHOICES = {"Германия", "Финляндия", "Россия"};

std::string_view country_label(Country country);
std::optional<Country> country_of_label(std::string_view label);

// Where a country's tunnels come out: Russia's inside the country whose services the others
// send around the tunnel.
engine::TunnelExit tunnel_exit(Country country);

// The country a tunnel belongs to, by words in its name and server.
std::string country_for_profile(const profile::VlessProfile& tunnel);

// The labels the menu offers: always all three, whatever the profile holds.
std::vector<std::string> server_choices(const profile::StoredProfile* profile = nullptr);

// Positions, counted from 0 and ascending, of the tunnels of `label` in `profile` (nullptr: no
// profile). Throws orvelvpn::Error when there is no profile, the label is not a menu label, or
// the country has no tunnel. The window fills in its current profile and label as defaults.
std::vector<int> selected_profile_indices(const profile::StoredProfile* profile, std::string_view label);

}  // namespace orvelvpn::app
