/*
 * Sorts tunnels into the three menu countries by searching their names and servers for fixed
 * words, and turns a chosen label back into tunnel positions. Selection first checks the label
 * against the menu, then classifies each tunnel afresh and compares labels, so nothing is cached
 * between calls.
 */
#include "app/country.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"

namespace orvelvpn::app {

namespace {

// Tokens must be lower case, since they are searched for in lowercased text.
constexpr std::array<std::string_view, 4> RUSSIA_TOKENS = {"россия", "russia", "-ru", ".ru"};
constexpr std::array<std::string_view, 4> FINLAND_TOKENS = {"финляндия", "finland", "node2", "node-2"};

bool holds_any(const std::string& haystack, const std::array<std::string_view, 4>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [&haystack](std::string_view token) {
    return haystack.find(token) != std::string::npos;
  });
}

}  // namespace

// The enum value is the index into COUNTRY_CHOICES, so both must keep the same order.
std::string_view country_label(Country country) { return COUNTRY_CHOICES[static_cast<std::size_t>(country)]; }

std::optional<Country> country_of_label(std::string_view label) {
  for (const Country c : {Country::germany, Country::finland, Country::russia}) {
    if (country_label(c) == label) return c;
  }
  return std::nullopt;
}

engine::TunnelExit tunnel_exit(Country country) {
  return country == Country::russia ? engine::TunnelExit::domestic : engine::TunnelExit::abroad;
}

std::string country_for_profile(const profile::VlessProfile& tunnel) {
  // The blank keeps a token from matching across the end of the name and the start of the server.
  const std::string haystack = text::to_lower(tunnel.name + " " + tunnel.server);
  // Russia first: a Finnish name on a ".ru" server counts as Russia.
  if (holds_any(haystack, RUSSIA_TOKENS)) return std::string(country_label(Country::russia));
  if (holds_any(haystack, FINLAND_TOKENS)) return std::string(country_label(Country::finland));
  // Whatever matches no token counts as Germany, so every tunnel belongs to exactly one country.
  return std::string(country_label(Country::germany));
}

std::vector<std::string> server_choices(const profile::StoredProfile* /*profile*/) {
  return {COUNTRY_CHOICES.begin(), COUNTRY_CHOICES.end()};
}

std::vector<int> selected_profile_indices(const profile::StoredProfile* profile, std::string_view label) {
  if (profile == nullptr || !country_of_label(label))
    throw Error("Выберите страну для подключения.", ErrorKind::ValueError);

  std::vector<int> positions;
  for (std::size_t i = 0; i < profile->profiles.size(); ++i) {
    if (country_for_profile(profile->profiles[i]) == label) positions.push_back(static_cast<int>(i));
  }
  // Callers therefore never receive an empty list.
  if (positions.empty()) {
    throw Error("Для страны «" + std::string(label) + "» пока нет доступных туннелей. Обновите доступ.",
                ErrorKind::ValueError);
  }
  return positions;
}

}  // namespace orvelvpn::app
