/*
 * Sorts tunnels into the menu's countries by looking for known words in their name and server, and
 * turns a chosen label into the positions of its tunnels. The country is worked out anew on each
 * call, so a change to the token lists also regroups tunnels of a profile already stored. A tunnel
 * that matches no token falls to the first label.
 */
#include "app/country.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"

namespace orvelvpn::app {

namespace {

// Tokens must be in lower case, because the text they are sought in is lowered first. They match
// as substrings: "vpn-ru1" counts through "-ru".
constexpr std::array<std::string_view, 4> RUSSIA_TOKENS = {"россия", "russia", "-ru", ".ru"};
constexpr std::array<std::string_view, 4> FINLAND_TOKENS = {"финляндия", "finland", "node2", "node-2"};

bool holds_any(const std::string& haystack, const std::array<std::string_view, 4>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [&haystack](std::string_view token) {
    return haystack.find(token) != std::string::npos;
  });
}

}  // namespace

std::string country_for_profile(const profile::VlessProfile& tunnel) {
  // The blank keeps a token from forming across the join: "node" and "2.example" do not become
  // "node2".
  const std::string haystack = text::to_lower(tunnel.name + " " + tunnel.server);
  // Russia first: a Finnish name on a ".ru" server counts as Russia.
  if (holds_any(haystack, RUSSIA_TOKENS)) return std::string(COUNTRY_CHOICES[2]);
  if (holds_any(haystack, FINLAND_TOKENS)) return std::string(COUNTRY_CHOICES[1]);
  return std::string(COUNTRY_CHOICES[0]);
}

std::vector<std::string> server_choices(const profile::StoredProfile* /*profile*/) {
  return {COUNTRY_CHOICES.begin(), COUNTRY_CHOICES.end()};
}

std::vector<int> selected_profile_indices(const profile::StoredProfile* profile, std::string_view label) {
  const bool known =
      std::find(COUNTRY_CHOICES.begin(), COUNTRY_CHOICES.end(), label) != COUNTRY_CHOICES.end();
  if (profile == nullptr || !known) throw Error("Выберите страну для подключения.", ErrorKind::ValueError);

  std::vector<int> positions;
  for (std::size_t i = 0; i < profile->profiles.size(); ++i) {
    if (country_for_profile(profile->profiles[i]) == label) positions.push_back(static_cast<int>(i));
  }
  // An empty result is an error, so a caller that gets a list has at least one position.
  if (positions.empty()) {
    throw Error("Для страны «" + std::string(label) + "» пока нет доступных туннелей. Обновите доступ.",
                ErrorKind::ValueError);
  }
  return positions;
}

}  // namespace orvelvpn::app
