/*
 * Checks the updater's version ordering, its URL helpers and its reading of the manifest, mostly
 * with tables of inputs and expected results. The tests share no state, so they can run in any
 * order. Table loops stream the input into the failure message or compare it directly, since the
 * line number alone would not tell which row broke.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "updater/update.hpp"
#include "updater/update_internal.hpp"

namespace orvelvpn::updater {
namespace {

TEST(Version, NormalizesAndComparesAgainstTheRunningBuild) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
    int against_running;  // sign of the comparison with v1.0.58
  };
  // A piece that is not all digits ends the parse: "1.0.59-beta" keeps only 1 and 0, so it ranks
  // below 1.0.58. Text with no usable first piece becomes the single part 0. Leading zeros go
  // ("059" is 59), a single v of either case is dropped, and an extra part ranks higher even when
  // it is 0.
  const std::vector<Case> cases = {
      {"v1.0.58", {"1", "0", "58"}, 0},
      {" \tV1.0.58\u3000 ", {"1", "0", "58"}, 0},
      {"1.0.58", {"1", "0", "58"}, 0},
      {"1.0.59", {"1", "0", "59"}, 1},
      {"v1.0.059", {"1", "0", "59"}, 1},
      {"1.0.58.0", {"1", "0", "58", "0"}, 1},
      {"1.1", {"1", "1"}, 1},
      {"1.0.59-beta", {"1", "0"}, -1},
      {"1.0.59rc1", {"1", "0"}, -1},
      {"2", {"2"}, 1},
      {"1..2", {"1"}, -1},
      {"latest", {"0"}, -1},
      {"", {"0"}, -1},
      {"vv1.0", {"0"}, -1},
      {"1.0.100000000000000000000000000000", {"1", "0", "100000000000000000000000000000"}, 1},
      {"000.00.0058", {"0", "0", "58"}, -1},
  };
  const VersionNumber running = normalize_version("v1.0.58");
  for (const auto& c : cases) {
    const VersionNumber n = normalize_version(c.text);
    EXPECT_EQ(n.parts, c.parts) << c.text;
    const auto order = n <=> running;
    // The result of <=> can be compared only with a literal 0, so it is mapped to -1, 0 or 1 to
    // match the table.
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.against_running) << c.text;
  }
  // Piece values compare as numbers, not as text.
  EXPECT_LT(normalize_version("1.9"), normalize_version("1.10"));
  EXPECT_GT(normalize_version("10"), normalize_version("9.99"));
}

TEST(Version, HttpVariantOnlyForHttpsOnOwnHosts) {
  const std::vector<std::string> own = {"orvelvpn.example", "www.orvelvpn.example"};
  // Only the scheme changes: user info, port, query, fragment and letter case stay. The whole host
  // must equal one of own, so an own name as a prefix, before an @ or in the query yields nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://orvelvpn.example/d/a.zip?x=1#f", "http://orvelvpn.example/d/a.zip?x=1#f"},
      {"HTTPS://User:Pw@WWW.OrvelVPN.Example:8443/a.zip", "http://User:Pw@WWW.OrvelVPN.Example:8443/a.zip"},
      {"http://orvelvpn.example/a.zip", std::nullopt},
      {"https://mirror.example/a.zip", std::nullopt},
      {"https://orvelvpn.example.mirror.example/a.zip", std::nullopt},
      {"https://orvelvpn.example@mirror.example/a.zip", std::nullopt},
      {"https://mirror.example/a.zip?h=orvelvpn.example", std::nullopt},
      {"ftp://orvelvpn.example/a.zip", std::nullopt},
      {"orvelvpn.example/a.zip", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(detail::_http_variant(url, own), expected) << url;
  // By default the service's own hosts count.
  EXPECT_EQ(detail::_http_variant("https://" + OWN_HOSTS().front() + "/a.zip"),
            "http://" + OWN_HOSTS().front() + "/a.zip");
}

TEST(Version, CacheBustingAppendsTheTimeInNanoseconds) {
  // Nanoseconds since 1970 have had 19 digits since 2001; a stamp in microseconds has 16 and would
  // not match.
  const std::regex stamp("t=([0-9]{19,})$");
  for (const auto& [url, joiner] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/m.json", "?"}, {"https://h/m.json?a=1", "&"}, {"https://h/m.json#x?y", "&"}}) {
    const std::string busted = detail::_cache_busted_url(url);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check:
    // the original URL must survive whole.
    ASSERT_EQ(busted.rfind(url + joiner + "t=", 0), 0u) << busted;
    EXPECT_TRUE(std::regex_search(busted, stamp)) << busted;
  }
}

TEST(Version, ManifestRecord) {
  const UpdateInfo info = detail::_update_info_from_manifest(Json::parse(
      R"({"extra": 1, "version": "1.0.59", "url": "https://h/a.zip", "sha256": "ABCDEF0123", "notes": "Fixes"})"));
  // The unknown key is ignored and the hash comes back in lowercase.
  EXPECT_EQ(info, (UpdateInfo{"1.0.59", "https://h/a.zip", "abcdef0123", "Fixes"}));
  EXPECT_EQ(
      detail::_update_info_from_manifest(Json::parse(R"({"version": "1", "url": "u", "sha256": "s"})")).notes,
      "");

  for (const auto& [doc, message] :
       std::vector<std::pair<std::string, std::string>>{{R"({"version": "1", "url": "u"})", "'sha256'"},
                                                        {R"({"url": "u", "sha256": "s"})", "'version'"},
                                                        {R"({"version": "1", "sha256": "s"})", "'url'"}}) {
    try {
      detail::_update_info_from_manifest(Json::parse(doc));
      // Reached only when nothing was thrown; a missing required key must raise Error.
      ADD_FAILURE() << doc;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(detail::_update_info_from_manifest(Json::parse(R"(["version", "url", "sha256"])")), Error);
}

}  // namespace
}  // namespace orvelvpn::updater
