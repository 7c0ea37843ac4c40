#include "app/error_report.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/text.hpp"
#include "profile/data_files.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::app {
namespace {

namespace fs = std::filesystem;

TEST(ReportMasking, StepsInOrder) {
  // A UUID in running text keeps its first eight digits, even with letters directly around it. The
  // value of a "uuid" key is masked whole, whether or not it looks like one. Empty values, numbers
  // and a key without a colon stay as they are.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\Иван\\AppData", "C:/Users/Иван/AppData"},
      {"id 0123abcd-1111-2222-3333-444455556666 end", "id 0123abcd-****-****-****-************ end"},
      {"x0123ABCD-1111-2222-3333-444455556666y", "x0123ABCD-****-****-****-************y"},
      {"\"uuid\": \"not-a-uuid\"", "\"uuid\": \"********-****-****-****-************\""},
      {"\"uuid\"  :\t\"abc\", \"uuid\": \"\"",
       "\"uuid\"  :\t\"********-****-****-****-************\", \"uuid\": \"\""},
      {"\"public_key\": \"Zm9vYmFy\", \"short_id\": \"0a1b\"",
       "\"public_key\": \"***masked***\", \"short_id\": \"***masked***\""},
      {"\"uuid\": 5, \"uuid\" \"x\"", "\"uuid\": 5, \"uuid\" \"x\""},
      {"no identifiers here", "no identifiers here"},
  };
  for (const auto& c : cases) EXPECT_EQ(_masked_text(c.in), c.out) << c.in;
}

// Reads the whole file the plain way; the tail reader must agree with it.
std::string reference_tail(const fs::path& path, size_t max_chars) {
  // Decoded before anything is cut, so max_chars counts characters and not bytes, and a cut cannot
  // split a multi-byte character.
  std::u32string chars = text::to_u32(test::read_file(path));
  std::u32string normal;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\r') {
      // One line feed for a CR, whether or not an LF follows; the LF is then skipped so the pair
      // does not count twice. "a\r\nb\rc" becomes "a\nb\nc".
      normal += U'\n';
      if (i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
    } else {
      normal += chars[i];
    }
  }
  // Cut only after the line ends are normalised, so a CR LF pair uses up one character of the
  // limit.
  if (normal.size() > max_chars) normal.erase(0, normal.size() - max_chars);
  return text::from_u32(normal);
}

TEST(ReportTail, PlaceholdersAndLineEnds) {
  test::TempDir dir;
  EXPECT_EQ(_tail_file(dir.path() / "absent.log"), "(file missing)");
  EXPECT_EQ(_tail_file(dir.path()).rfind("(read failed: ", 0), 0u);

  test::write_file(dir.path() / "a.log",
                   "one\r\ntwo\rthree\n\xFF"
                   "end");
  EXPECT_EQ(_tail_file(dir.path() / "a.log"),
            "one\ntwo\nthree\n\xEF\xBF\xBD"
            "end");
  EXPECT_EQ(_tail_file(dir.path() / "a.log", 4),
            "\xEF\xBF\xBD"
            "end");
}

TEST(ReportTail, ReadingFromTheEndMatchesReadingTheWholeFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "mixed.log";
  // Multi-byte characters, CR LF pairs, lone CRs and stray bytes around every cut point.
  const std::string pieces[] = {"a", "Ж", "€", "😀", "\r\n", "\r", "\n", "\xFF", "\xE2\x82", "\x80"};
  // A fixed seed gives the same content on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::string content;
  for (int i = 0; i < 20000; ++i) content += pieces[rng() % std::size(pieces)];
  test::write_file(file, content);
  // The small limits put the cut inside or next to the last pieces, the middle ones deep in the
  // file. 20,000 pieces make at most 40,000 characters, so 100,000 asks for the whole file.
  for (size_t max_chars : {1u, 2u, 3u, 10u, 999u, 5000u, 100000u}) {
    EXPECT_EQ(_tail_file(file, max_chars), reference_tail(file, max_chars)) << max_chars;
  }
}

TEST(ReportBody, SingleLineWithPythonSeparators) {
  Json doc = Json::object();
  doc["a"] = "Доступ";
  doc["list"] = Json::array({1, true, nullptr});
  doc["o"] = Json::object();
  doc["e"] = Json::array();
  EXPECT_EQ(report_body(doc), "{\"a\": \"Доступ\", \"list\": [1, true, null], \"o\": {}, \"e\": []}");
}

profile::StoredProfile sample_profile() {
  profile::StoredProfile p;
  p.local_id = "0a1b2c3d";
  p.source = "KW-ABCD-EFGH";
  profile::VlessProfile wss;
  wss.name = "Германия 1";
  wss.uuid = "0123abcd-1111-2222-3333-444455556666";
  wss.server = "de1.example";
  wss.port = 443;
  wss.security = "tls";
  wss.transport = "ws";
  wss.sni = "de1.example";
  wss.ws_path = "/ws";
  wss.ws_host = "de1.example";
  p.profiles = {wss};
  return p;
}

TEST(ErrorReport, WithoutProfile) {
  test::TempProfile home;
  ReportContext ctx;
  ctx.version = "v1.0.58";
  ctx.core_status = "stopped";
  ctx.app_base_dir = home.path() / "base";
  const Json r = build_error_report("import", {"ValueError", "Пусто", "trace"}, ctx);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys is pinned along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "phase", "created_at", "local_id",
                                            "profile_uuids", "error", "system", "state", "paths", "profile",
                                            "sing_box_config_masked", "app_log_masked", "sing_box_log_masked",
                                            "ssh_fallback_log_masked"}));
  EXPECT_EQ(r["local_id"], "");
  EXPECT_EQ(r["profile_uuids"], Json::array());
  EXPECT_EQ(r["profile"], (Json{{"status", "not_imported"}}));
  EXPECT_EQ(r["ssh_fallback_log_masked"], "(file missing)");
  EXPECT_EQ(r["error"]["traceback"], "trace");
  // The length of a date and time to the second, as in "2026-01-01 00:00:00"; the value itself
  // changes with each run.
  EXPECT_EQ(r["created_at"].get<std::string>().size(), 19u);
}

TEST(ErrorReport, ProfileAndMaskedLogs) {
  test::TempProfile home;
  profile::ensure_dirs();
  test::write_file(profile::LOG_DIR() / "orvelvpn-app.log",
                   "2026-01-01 00:00:00 C:\\Users\\u\\sing-box.exe 0123abcd-1111-2222-3333-444455556666\r\n");
  test::write_file(profile::SING_BOX_CONFIG_PATH(),
                   "{\r\n  \"uuid\": \"0123abcd-1111-2222-3333-444455556666\"\r\n}");
  ReportContext ctx;
  ctx.profile = sample_profile();
  ctx.app_base_dir = "C:\\Program Files\\Orvel";
  const Json r = build_error_report("connect", {"Error", "x", ""}, ctx);
  EXPECT_EQ(r["profile_uuids"], Json::array({"0123abcd-1111-2222-3333-444455556666"}));
  EXPECT_EQ(r["profile"]["label"], "WSS");
  EXPECT_EQ(r["profile"]["profiles"][0]["kind"], "WSS");
  EXPECT_EQ(r["app_log_masked"],
            "2026-01-01 00:00:00 C:/Users/u/sing-box.exe 0123abcd-****-****-****-************\n");
  EXPECT_EQ(r["sing_box_config_masked"], "{\n  \"uuid\": \"********-****-****-****-************\"\n}");
  EXPECT_EQ(r["paths"]["app_base_dir"], "C:\\Program Files\\Orvel");

  const Json plain = _report_for_plain_http(r);
  EXPECT_EQ(plain["profile_uuids"][0], "0123abcd-****-****-****-************");
  EXPECT_EQ(plain["profile"]["profiles"][0]["uuid"], "0123abcd-****-****-****-************");
  EXPECT_EQ(report_body(plain).find("1111-2222"), std::string::npos);
}

}  // namespace
}  // namespace orvelvpn::app
