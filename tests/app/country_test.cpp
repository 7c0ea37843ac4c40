#include "app/country.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/error.hpp"

namespace orvelvpn::app {
namespace {

profile::VlessProfile tunnel(std::string name, std::string server) {
  profile::VlessProfile p;
  p.name = std::move(name);
  p.server = std::move(server);
  p.uuid = "9a4f2c61-3e7b-4d08-b5a2-61c0e8f47d93";
  p.security = "tls";
  p.transport = "ws";
  return p;
}

TEST(Country, CountryForProfile) {
  struct Case {
    std::string name;
    std::string server;
    std::string country;
  };
  // Russian signs win over Finnish ones: "Helsinki Finland" on a .ru server is Russia. Both
  // "node-2" and "node20" count as Finland. Whatever matches neither country, "Amsterdam" and
  // empty fields included, falls to Germany.
  const std::vector<Case> cases = {
      {"РОССИЯ Москва", "gw1.orvelvpn.example", "Россия"},
      {"ФИНЛЯНДИЯ", "gw2.orvelvpn.example", "Финляндия"},
      {"Russia St Petersburg", "gw3.orvelvpn.example", "Россия"},
      {"Moscow", "msk-ru.orvelvpn.example", "Россия"},
      {"Helsinki Finland", "hel.orvelvpn.ru", "Россия"},
      {"Backup node-2", "gw4.orvelvpn.example", "Финляндия"},
      {"node20", "gw5.orvelvpn.example", "Финляндия"},
      {"FINLAND fast", "gw6.orvelvpn.example", "Финляндия"},
      {"Amsterdam", "nl.orvelvpn.example", "Германия"},
      {"", "", "Германия"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(country_for_profile(tunnel(c.name, c.server)), c.country) << c.name << " / " << c.server;
  }
}

// The labels are what the menu shows and settings.json stores; only Russia's tunnels come out
// at home.
TEST(Country, LabelsAndExitsOfEachCountry) {
  const std::vector<std::tuple<Country, std::string_view, engine::TunnelExit>> cases = {
      {Country::germany, "Германия", engine::TunnelExit::abroad},
      {Country::finland, "Финляндия", engine::TunnelExit::abroad},
      {Country::russia, "Россия", engine::TunnelExit::domestic},
  };
  for (const auto& [country, label, exit] : cases) {
    EXPECT_EQ(country_label(country), label);
    EXPECT_EQ(country_of_label(label), country);
    EXPECT_EQ(tunnel_exit(country), exit);
  }
  for (const char* unknown : {"", "россия", "Россия ", "Авто"})
    EXPECT_EQ(country_of_label(unknown), std::nullopt);
}

TEST(Country, MenuOffersAllThreeLabels) {
  const std::vector<std::string> expected = {"Германия", "Финляндия", "Россия"};
  EXPECT_EQ(server_choices(), expected);
  profile::StoredProfile only_germany;
  only_germany.profiles = {tunnel("Frankfurt", "de.orvelvpn.example")};
  // The menu does not shrink to the countries that have tunnels; choosing an empty one fails
  // later, in selected_profile_indices.
  EXPECT_EQ(server_choices(&only_germany), expected);
}

TEST(Country, SelectedProfileIndices) {
  profile::StoredProfile stored;
  // The countries are interleaved, so the results must be zero-based positions in the whole list,
  // in stored order: Germany gives 0 and 3.
  stored.profiles = {
      tunnel("Frankfurt", "de.orvelvpn.example"),    tunnel("Helsinki Finland", "fi.orvelvpn.example"),
      tunnel("Москва", "msk.orvelvpn.ru"),           tunnel("Berlin", "de2.orvelvpn.example"),
      tunnel("node2 Espoo", "fi2.orvelvpn.example"),
  };
  EXPECT_EQ(selected_profile_indices(&stored, "Германия"), (std::vector<int>{0, 3}));
  EXPECT_EQ(selected_profile_indices(&stored, "Финляндия"), (std::vector<int>{1, 4}));
  EXPECT_EQ(selected_profile_indices(&stored, "Россия"), (std::vector<int>{2}));
}

TEST(Country, SelectedProfileIndicesFailures) {
  profile::StoredProfile no_russia;
  no_russia.profiles = {tunnel("Frankfurt", "de.orvelvpn.example")};
  struct Case {
    const profile::StoredProfile* profile;
    std::string label;
    std::string message;
  };
  // A label that is no country and a null profile give the same request to choose; a known country
  // without tunnels gets its own message.
  const std::vector<Case> cases = {
      {&no_russia, "Авто · рекомендуется", "Выберите страну для подключения."},
      {&no_russia, "", "Выберите страну для подключения."},
      {nullptr, "Германия", "Выберите страну для подключения."},
      {&no_russia, "Россия", "Для страны «Россия» пока нет доступных туннелей. Обновите доступ."},
  };
  for (const auto& c : cases) {
    try {
      selected_profile_indices(c.profile, c.label);
      // Returning at all is the failure. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << "no failure for " << c.label;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace orvelvpn::app
