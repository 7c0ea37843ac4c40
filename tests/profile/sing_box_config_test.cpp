#include "profile/sing_box_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "profile/data_files.hpp"
#include "profile/sing_box_config_internal.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::profile {
namespace {

// The ws_host differs from the sni, so output that mixed up the two would not match the fixtures.
VlessProfile wss_frankfurt() {
  VlessProfile p;
  p.name = "Germany Frankfurt #2";
  p.uuid = "3f1c9a2e-7b4d-4e8a-9c61-2d5b8e0f4a17";
  p.server = "de1.orvelvpn.example";
  p.port = 443;
  p.security = "tls";
  p.transport = "ws";
  p.sni = "de1.orvelvpn.example";
  p.ws_path = "/ws/7f3a";
  p.ws_host = "cdn-de1.orvelvpn.example";
  return p;
}

VlessProfile reality_helsinki() {
  VlessProfile p;
  p.name = "Финляндия Хельсинки";
  p.uuid = "b7e2d410-5c3a-4f9e-8d21-6a0c9e3f5b82";
  p.server = "fi1.orvelvpn.example";
  p.port = 8443;
  p.security = "reality";
  p.transport = "tcp";
  p.sni = "fi-mask.orvelvpn.example";
  p.public_key = "Zx9Kq3LmT7vR2wYbN5cH8jD1fA6sG4eP0uIoW_tE3kQ";
  p.short_id = "6ba85179e30d4fc2";
  return p;
}

// Leaves sni unset, and its name is longer than the 32 characters a tag keeps: the cut falls right
// after "netherlands-amsterdam-backup-01-", and the number's own hyphen makes the "--1" seen in
// the tags.
VlessProfile wss_amsterdam() {
  VlessProfile p;
  p.name = "Netherlands Amsterdam backup 01 fast";
  p.uuid = "0d9e4c7a-21f6-4b3e-a85d-7c1f2e9b6043";
  p.server = "nl2.orvelvpn.example";
  p.port = 2053;
  p.security = "tls";
  p.transport = "ws";
  p.ws_path = "/vless";
  p.ws_host = "nl2-cdn.orvelvpn.example";
  return p;
}

StoredProfile stored(std::vector<VlessProfile> tunnels) {
  StoredProfile s;
  s.local_id = "5e0c2a9f";
  s.source = "vless";
  s.profiles = std::move(tunnels);
  return s;
}

StoredProfile three_tunnels() { return stored({wss_frankfurt(), reality_helsinki(), wss_amsterdam()}); }

struct GoldenCase {
  const char* fixture;
  StoredProfile profile;
  // No value is not the same as an empty list: without a value the profile is written, while an
  // empty list is refused, as RefusedSelectionWritesNothing shows.
  std::optional<ProfileIndices> indices;
  std::string test_url;
  std::optional<std::vector<std::string>> suffixes;
};

TEST(SingBoxConfig, WrittenFileEqualsGolden) {
  const std::vector<GoldenCase> cases = {
      {"sing_box/single_wss.json", stored({wss_frankfurt()}), std::nullopt, DEFAULT_URLTEST_URL,
       std::nullopt},
      {"sing_box/group_builtin_suffixes.json", three_tunnels(), ProfileIndices{0, 1, 2}, DEFAULT_URLTEST_URL,
       std::nullopt},
      {"sing_box/group_no_suffixes.json", three_tunnels(), std::nullopt, "https://mail.ru/",
       std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new one for each row, and made before the paths are asked for, so no row can read a file
    // that an earlier one wrote.
    test::TempProfile home;
    const auto path = write_sing_box_config(c.profile, c.indices, c.test_url, c.suffixes);
    EXPECT_EQ(path, SING_BOX_CONFIG_PATH());
    EXPECT_TRUE(std::filesystem::is_directory(LOG_DIR()));
    // Compares the text, not the parsed JSON, so key order, indentation and the final line end
    // count too.
    EXPECT_EQ(test::read_file(path), test::read_file(test::fixture_path(c.fixture)));
  }
}

TEST(SingBoxConfig, TagFor) {
  auto named = [](VlessProfile p, std::string name) {
    p.name = std::move(name);
    return p;
  };
  // For tls over tcp the tag starts with "vless", although kind() of such a record is TLS.
  VlessProfile tls_tcp = wss_frankfurt();
  tls_tcp.transport = "tcp";
  struct Case {
    VlessProfile tunnel;
    std::size_t position;
    std::string tag;
  };
  // A tag is the prefix, the cleaned name and the position plus one. The name is lower-cased
  // first, then each run of other characters than a-z and 0-9 becomes one hyphen: "Germany
  // Frankfurt #2" at 0 gives germany-frankfurt-2 and then -1. The order matters for the Kelvin
  // sign U+212A, which survives as k. A name with nothing left drops out along with its hyphen.
  const std::vector<Case> cases = {
      {wss_frankfurt(), 0, "wss-germany-frankfurt-2-1"},
      {reality_helsinki(), 2, "reality-3"},
      {wss_amsterdam(), 0, "wss-netherlands-amsterdam-backup-01--1"},
      {named(wss_frankfurt(), "Москва"), 4, "wss-5"},
      {named(wss_frankfurt(), ""), 0, "wss-1"},
      {named(wss_frankfurt(), " ** !! "), 1, "wss-2"},
      // The cut to 32 characters lands on a hyphen that stays.
      {named(reality_helsinki(), "--Tokyo  Shibuya Premium Gold: Extr-Node"), 1,
       "reality-tokyo-shibuya-premium-gold-extr--2"},
      // Cyrillic capitals lower-case to non-ASCII letters, which become hyphens like the rest.
      {named(wss_frankfurt(), "ГЕРМАНИЯ Berlin ПРЕМИУМ"), 0, "wss-berlin-1"},
      // Full lower-casing: U+0130 becomes "i" and a combining dot above.
      {named(wss_frankfurt(), "İSTANBUL"), 0, "wss-i-stanbul-1"},
      {named(wss_frankfurt(), "Stra\u00dfe \u212a9"), 6, "wss-stra-e-k9-7"},
      {named(tls_tcp, "Plain"), 0, "vless-plain-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::_tag_for(c.tunnel, c.position), c.tag) << c.tunnel.name;
  }
}

TEST(SingBoxConfig, OutboundFallbacks) {
  VlessProfile bare_tls = wss_amsterdam();
  bare_tls.sni.clear();
  bare_tls.ws_host.clear();
  bare_tls.ws_path.clear();
  const Json tls_out = detail::_outbound(bare_tls, "wss-x-1");
  EXPECT_EQ(tls_out["tls"]["server_name"], "nl2.orvelvpn.example");
  EXPECT_EQ(tls_out["transport"]["path"], "/");
  EXPECT_EQ(tls_out["transport"]["headers"], Json({{"Host", "nl2.orvelvpn.example"}}));

  VlessProfile reality = reality_helsinki();
  reality.sni.clear();
  reality.transport.clear();
  const Json reality_out = detail::_outbound(reality, "reality-1");
  EXPECT_EQ(reality_out["tls"]["server_name"], "");
  EXPECT_FALSE(reality_out.contains("transport"));

  // Vision only where it runs: over REALITY's TCP, not over WebSocket.
  VlessProfile vision = reality_helsinki();
  vision.flow = "xtls-rprx-vision";
  EXPECT_EQ(detail::_outbound(vision, "reality-1")["flow"], "xtls-rprx-vision");
  VlessProfile ws_flow = wss_frankfurt();
  ws_flow.flow = "xtls-rprx-vision";
  EXPECT_EQ(detail::_outbound(ws_flow, "wss-1"), detail::_outbound(wss_frankfurt(), "wss-1"));

  VlessProfile other = wss_frankfurt();
  other.security = "none";
  other.transport = "grpc";
  const Json other_out = detail::_outbound(other, "vless-1");
  EXPECT_FALSE(other_out.contains("tls"));
  EXPECT_FALSE(other_out.contains("transport"));
  EXPECT_TRUE(other_out["server_port"].is_number_integer());
}

// Tags must differ even for one tunnel chosen twice, so the number counts places in the selection,
// not in the profile: index 2 twice gives -1 and -2.
TEST(SingBoxConfig, SameTunnelTwice) {
  const Json doc = build_sing_box_config(three_tunnels(), ProfileIndices{2, 2});
  const Json& outbounds = doc["outbounds"];
  // Fatal on purpose of the lines below, which index into the list and need these entries to
  // exist.
  ASSERT_EQ(outbounds.size(), 4u);
  EXPECT_EQ(outbounds[0]["outbounds"],
            Json({"wss-netherlands-amsterdam-backup-01--1", "wss-netherlands-amsterdam-backup-01--2"}));
  EXPECT_EQ(outbounds[1]["server"], outbounds[2]["server"]);
  EXPECT_EQ(outbounds[2]["tag"], "wss-netherlands-amsterdam-backup-01--2");
  EXPECT_EQ(doc["route"]["final"], "proxy");
}

// With one tunnel, the route and the DNS detour name its tag directly, since there is no "proxy"
// group to point at.
TEST(SingBoxConfig, SingleSelectedTunnelHasNoGroup) {
  const Json doc = build_sing_box_config(three_tunnels(), ProfileIndices{1});
  const Json& outbounds = doc["outbounds"];
  ASSERT_EQ(outbounds.size(), 2u);
  EXPECT_EQ(outbounds[0]["tag"], "reality-1");
  EXPECT_EQ(outbounds[1]["type"], "direct");
  EXPECT_EQ(doc["route"]["final"], "reality-1");
  EXPECT_EQ(doc["dns"]["servers"][1]["detour"], "reality-1");
}

TEST(SingBoxConfig, RefusedSelectionWritesNothing) {
  // Three tunnels allow the indices 0 to 2. The last two rows start with valid ones, so a single
  // bad index must refuse the whole selection.
  const std::vector<ProfileIndices> refused = {{}, {3}, {0, -1}, {0, 1, 7}};
  for (const auto& indices : refused) {
    test::TempProfile home;
    EXPECT_THROW(write_sing_box_config(three_tunnels(), indices), Error);
    EXPECT_FALSE(std::filesystem::exists(SING_BOX_CONFIG_PATH()));

    // The second half starts from an existing file, which a refused write must leave as it was.
    const auto path = write_sing_box_config(three_tunnels());
    const std::string before = test::read_file(path);
    EXPECT_THROW(write_sing_box_config(three_tunnels(), indices), Error);
    EXPECT_EQ(test::read_file(path), before);
  }
}

}  // namespace
}  // namespace orvelvpn::profile
