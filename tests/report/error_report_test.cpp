/*
 * Covers the error report from its parts to the wire: masking log and config text, reading the end
 * of a log, building the document and sending it to a list of endpoints. A report is built from a
 * phase, an error and a ReportContext, and takes in the profile's log files and the proxy state as
 * they are at that moment. What goes out depends on the scheme: HTTPS carries the document as
 * built, plain HTTP a masked copy. The tests therefore make files and settings first, then build,
 * then compare what a local server received.
 */
#include "report/error_report.hpp"

#include <gtest/gtest.h>

#include <random>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/memory_internet_settings.hpp"
#include "profile/data_files.hpp"
#include "support/local_server.hpp"
#include "support/sample_profile.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::report {
namespace {

namespace fs = std::filesystem;

// A UUID found in the text keeps its first group, even with letters right against it, as in the
// row with x and y. The value of a uuid, public_key or short_id key goes entirely, whatever it
// looks like. An empty uuid, the number 5 and a pair without its colon stay as they are.
TEST(ReportMasking, StepsInOrder) {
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
  // The limit counts characters after decoding and after line ends are made one, so a CR LF pair
  // costs one of max_chars and not two. Replacement characters for invalid bytes count as well.
  std::u32string chars = text::to_u32(test::read_file(path));
  std::u32string normal;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\r') {
      normal += U'\n';
      if (i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
    } else {
      normal += chars[i];
    }
  }
  if (normal.size() > max_chars) normal.erase(0, normal.size() - max_chars);
  return text::from_u32(normal);
}

// A missing file and an unreadable one give a text in brackets and no exception, so one bad log
// does not cost the whole report. rfind with position 0 is a prefix test: it can match only at the
// start.
TEST(ReportTail, PlaceholdersAndLineEnds) {
  test::TempDir dir;
  EXPECT_EQ(_tail_file({dir.path(), "absent.log"}), "(file missing)");
  EXPECT_EQ(_tail_file({dir.path().parent_path(), dir.path().filename()}).rfind("(read failed: ", 0), 0u);

  // The literal is split after \xFF because a hex escape takes in the hex digits that follow, and
  // the e of end is one.
  test::write_file(dir.path() / "a.log",
                   "one\r\ntwo\rthree\n\xFF"
                   "end");
  EXPECT_EQ(_tail_file({dir.path(), "a.log"}),
            "one\ntwo\nthree\n\xEF\xBF\xBD"
            "end");
  // Four characters, not bytes: the replacement character takes three bytes but counts as one,
  // beside e, n and d.
  EXPECT_EQ(_tail_file({dir.path(), "a.log"}, 4),
            "\xEF\xBF\xBD"
            "end");
}

#ifndef _WIN32
// Only a regular file is read: a log replaced by a link is not followed, and one replaced by
// a FIFO does not block the report.
TEST(ReportTail, OnlyARegularFileIsRead) {
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
  // that does not check first would hang this test. Both names exist, so the answer is a failed
  // read and not a missing file.
  test::TempDir dir;
  test::write_file(dir.path() / "secret.txt", "not for the report");
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "link.log");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "fifo.log"}) {
    const std::string tail = _tail_file({dir.path(), name});
    EXPECT_EQ(tail.rfind("(read failed: ", 0), 0u) << name << ": " << tail;
    EXPECT_EQ(tail.find("not for the report"), std::string::npos) << name;
  }
}
#endif

// Neighbouring pieces can join: \r before \n makes a pair, and \xE2\x82 before \x80 makes one
// valid character. A reader that starts in the middle of the file must not cut such a unit and
// count its rest.
TEST(ReportTail, ReadingFromTheEndMatchesReadingTheWholeFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "mixed.log";
  // Multi-byte characters, CR LF pairs, lone CRs and stray bytes around every cut point.
  const std::string pieces[] = {"a", "Ж", "€", "😀", "\r\n", "\r", "\n", "\xFF", "\xE2\x82", "\x80"};
  std::mt19937 rng(7);
  std::string content;
  for (int i = 0; i < 20000; ++i) content += pieces[rng() % std::size(pieces)];
  test::write_file(file, content);
  // The limits go from a single character to 100000, more than the file can hold: 20000 pieces of
  // at most two characters.
  for (size_t max_chars : {1u, 2u, 3u, 10u, 999u, 5000u, 100000u}) {
    EXPECT_EQ(_tail_file({dir.path(), "mixed.log"}, max_chars), reference_tail(file, max_chars)) << max_chars;
  }
}

// The plain-text rules of the tail, for a text rather than a file.
std::string tail_text_of(const std::string& bytes, size_t max_chars) {
  test::TempDir dir;
  test::write_file(dir.path() / "t.log", bytes);
  return reference_tail(dir.path() / "t.log", max_chars);
}

// A log that crossed its cap starts afresh; its tail reads on into the end of the one before
// when the new one is short, and only then.
TEST(ReportTail, ALogStartedAfreshIsContinuedFromItsPreviousOne) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "logs");
  const platform::FileBelow log{dir.path(), fs::path("logs") / "x.log"};
  const fs::path current = dir.path() / "logs" / "x.log";
  const fs::path previous = dir.path() / "logs" / "x.log.1";
  // The six Cyrillic letters take two bytes each, so an entry is 16 bytes up to number 9 and 17
  // for 10 and 11. Twelve come to 194 bytes and cross the cap of 64.
  for (int i = 0; i < 12; ++i) platform::append_to_log(log, "запись " + std::to_string(i) + "\r\n", 64);
  const std::string both = test::read_file(previous) + test::read_file(current);
  const std::string last = "запись 11\r\n";
  // These two assertions check the setup: the newest entry comes last when the files are joined,
  // oldest first, and the previous log has entries to read on into. Without them the loop below
  // could agree on the wrong text.
  ASSERT_EQ(both.rfind(last), both.size() - last.size());
  ASSERT_NE(test::read_file(previous).find("запись"), std::string::npos);
  const size_t current_chars = text::to_u32(tail_text_of(test::read_file(current), 1000)).size();
  // The limits sit on the edge between the two files: current_chars needs nothing of the previous
  // log, and one more needs just its last character. 10000 asks for more than both hold and must
  // give both in full.
  for (size_t max_chars : {size_t{3}, current_chars, current_chars + 1, current_chars + 20, size_t{10000}}) {
    EXPECT_EQ(detail::_tail_log(log, max_chars), tail_text_of(both, max_chars)) << max_chars;
  }
  // A long current log: nothing of the previous one.
  test::write_file(current, std::string(200, 'x'));
  EXPECT_EQ(detail::_tail_log(log, 100), std::string(100, 'x'));
  // Only one of the two, or neither.
  fs::remove(previous);
  EXPECT_EQ(detail::_tail_log(log, 1000), std::string(200, 'x'));
  fs::rename(current, previous);
  EXPECT_EQ(detail::_tail_log(log, 1000), std::string(200, 'x'));
  fs::remove(previous);
  EXPECT_EQ(detail::_tail_log(log), "(file missing)");
}

// The report's log tails span a rotation: the application log and sing-box's.
TEST(ErrorReport, LogTailsSpanTheRotatedFile) {
  test::TempProfile home;
  profile::ensure_dirs();
  // The older line goes to the name with .1 added, the newer to the log itself; the report must
  // show them in that order, with CR LF turned to LF.
  for (const char* name : {"orvelvpn-app.log", "sing-box.log"}) {
    test::write_file(profile::LOG_DIR() / (std::string(name) + ".1"), "2026-01-01 00:00:00 older\r\n");
    test::write_file(profile::LOG_DIR() / name, "2026-01-01 00:00:01 newer\r\n");
  }
  ReportContext ctx;
  ctx.app_base_dir = home.path() / "base";
  const Json r = build_error_report("connect", {"Error", "x", ""}, ctx);
  for (const char* key : {"app_log_masked", "sing_box_log_masked"}) {
    EXPECT_EQ(r[key], "2026-01-01 00:00:00 older\n2026-01-01 00:00:01 newer\n") << key;
  }
}

#ifndef _WIN32
// A logs folder that is a link to elsewhere: the report reads nothing from there, and the
// log appends (the application log's, sing-box's) write nothing there.
TEST(ReportTail, ALinkedLogsFolderIsNeitherReadNorWritten) {
  test::TempProfile home;
  profile::ensure_dirs();
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  for (const char* name : {"orvelvpn-app.log", "sing-box.log"})
    test::write_file(elsewhere / name, "not for the report");
  // The real folder has to go before a link can take its name. From here on LOG_DIR leads to files
  // that exist and could be read, so a check of the last path component alone would not keep them
  // out.
  fs::remove_all(profile::LOG_DIR());
  fs::create_directory_symlink(elsewhere, profile::LOG_DIR());

  ReportContext ctx;
  ctx.app_base_dir = home.path() / "base";
  const Json r = build_error_report("connect", {"Error", "x", ""}, ctx);
  for (const char* key : {"app_log_masked", "sing_box_log_masked"}) {
    const std::string tail = r[key];
    EXPECT_EQ(tail.rfind("(read failed: ", 0), 0u) << key << ": " << tail;
    EXPECT_EQ(tail.find("not for the report"), std::string::npos) << key;
  }
  // Appending throws instead of giving up in silence, and the file behind the link keeps its text.
  EXPECT_THROW(platform::append_to_log(profile::APP_LOG_FILE(), "an entry\n"), Error);
  EXPECT_EQ(test::read_file(elsewhere / "orvelvpn-app.log"), "not for the report");
}
#endif

TEST(ReportBody, SingleLineWithPythonSeparators) {
  Json doc = Json::object();
  doc["a"] = "Доступ";
  doc["list"] = Json::array({1, true, nullptr});
  doc["o"] = Json::object();
  doc["e"] = Json::array();
  EXPECT_EQ(report_body(doc), "{\"a\": \"Доступ\", \"list\": [1, true, null], \"o\": {}, \"e\": []}");
}

// An access code's profile with one tunnel, whose UUID the masking cases name.
profile::StoredProfile reported_profile() {
  profile::StoredProfile p;
  p.local_id = "0a1b2c3d";
  p.source = "KW-ABCD-EFGH";
  p.profiles = {test::ws_tunnel("Германия 1", "0123abcd-1111-2222-3333-444455556666", "de1.example")};
  return p;
}

// Keys are compared as an ordered list, so adding or moving one fails here. Without a profile the
// fields are still there, empty or with not_imported, and a log that does not exist gives its
// placeholder instead of dropping the key.
TEST(ErrorReport, WithoutProfile) {
  test::TempProfile home;
  ReportContext ctx;
  ctx.version = "v1.0.58";
  ctx.core_status = "stopped";
  ctx.app_base_dir = home.path() / "base";
  const Json r = build_error_report("import", {"ValueError", "Пусто", "trace"}, ctx);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "phase", "created_at", "local_id",
                                            "profile_uuids", "error", "system", "state", "paths", "profile",
                                            "sing_box_config_masked", "app_log_masked", "sing_box_log_masked",
                                            "ssh_fallback_log_masked"}));
  EXPECT_EQ(r["local_id"], "");
  EXPECT_EQ(r["profile_uuids"], Json::array());
  EXPECT_EQ(r["profile"], (Json{{"status", "not_imported"}}));
  EXPECT_EQ(r["ssh_fallback_log_masked"], "(file missing)");
  EXPECT_EQ(r["error"]["traceback"], "trace");
  EXPECT_EQ(r["created_at"].get<std::string>().size(), 19u);
}

// The same UUID is masked to two degrees: in the log line its first group stays, while in the
// config it is the value of a uuid key and goes entirely. profile_uuids holds it in full and
// app_base_dir keeps its backslashes, so these two fields do not go through the text masking.
TEST(ErrorReport, ProfileAndMaskedLogs) {
  test::TempProfile home;
  profile::ensure_dirs();
  test::write_file(profile::LOG_DIR() / "orvelvpn-app.log",
                   "2026-01-01 00:00:00 C:\\Users\\u\\sing-box.exe 0123abcd-1111-2222-3333-444455556666\r\n");
  test::write_file(profile::SING_BOX_CONFIG_PATH(),
                   "{\r\n  \"uuid\": \"0123abcd-1111-2222-3333-444455556666\"\r\n}");
  ReportContext ctx;
  ctx.profile = reported_profile();
  ctx.app_base_dir = "C:\\Program Files\\Orvel";
  const Json r = build_error_report("connect", {"Error", "x", ""}, ctx);
  EXPECT_EQ(r["profile_uuids"], Json::array({"0123abcd-1111-2222-3333-444455556666"}));
  EXPECT_EQ(r["profile"]["label"], "WSS");
  EXPECT_EQ(r["profile"]["profiles"][0]["kind"], "WSS");
  EXPECT_EQ(r["app_log_masked"],
            "2026-01-01 00:00:00 C:/Users/u/sing-box.exe 0123abcd-****-****-****-************\n");
  EXPECT_EQ(r["sing_box_config_masked"], "{\n  \"uuid\": \"********-****-****-****-************\"\n}");
  EXPECT_EQ(r["paths"]["app_base_dir"], "C:\\Program Files\\Orvel");

  // The copy for plain HTTP is made from the finished report. The middle groups of the UUID must
  // then be found nowhere in the serialised text, wherever they stood before.
  const Json plain = detail::_report_for_plain_http(r);
  EXPECT_EQ(plain["profile_uuids"][0], "***");
  EXPECT_EQ(plain["profile"]["profiles"][0]["uuid"], "***");
  EXPECT_EQ(report_body(plain).find("1111-2222"), std::string::npos);
}

// The endpoints are tried in order and the first success ends it: /a answers 500 and costs one
// line, /b accepts, and /c must get no request, hence two requests in all. A 204 without a body
// counts as accepted.
TEST(ReportSending, FirstAcceptingEndpointEndsTheRound) {
  test::TempProfile home;
  test::LocalServer server;
  server.on("POST", "/a", test::LocalServer::text(500, "no"));
  server.on("POST", "/b", test::LocalServer::text(204, ""));
  server.on("POST", "/c", test::LocalServer::text(204, ""));
  const std::vector<std::string> endpoints = {server.url("/a"), server.url("/b"), server.url("/c")};
  std::vector<std::string> lines;
  const Json report = {{"app", "OrvelVPN"}, {"version", "v1.0.58"}, {"phase", "connect"}};
  EXPECT_TRUE(send_error_report_payload(
      report, [&](const std::string& l) { lines.push_back(l); }, endpoints));

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Не удалось отправить отчёт " + endpoints[0] + ": HTTPError: ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("500 Internal Server Error"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "Отчёт об ошибке отправлен: " + endpoints[1]);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/b");
  EXPECT_EQ(requests[1].body, report_body(report));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[1].header("User-Agent"), "OrvelVPN/v1.0.58");
  EXPECT_EQ(requests[1].header("X-OrvelVPN-Report"), "1");

  // Nobody answers: one line per endpoint, and false.
  lines.clear();
  EXPECT_FALSE(send_error_report_payload(report, [&](const std::string& l) { lines.push_back(l); },
                                         {server.url("/a"), server.url("/a"), server.url("/a")}));
  EXPECT_EQ(lines.size(), 3u);
}

TEST(ReportMasking, WhatPlainHttpMustNotCarry) {
  // Names and addresses go, while versions, times, file names and ordinary numbers stay readable.
  // 3405803781 is 0xcb007105 in decimal, so both rows mean one 32-bit address, and 0313 is octal
  // for the 203 that 0xcb stands for. 99999999999 is above 2^32 - 1, can be no address and stays.
  // The host name counts only as a whole: a further 3 makes DESKTOP-7Q23 another word.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"source KW-ABCD-1234, kw-zz99-00aa;xKW-ABCD-1234", "source KW-****-****, KW-****-****;xKW-****-****"},
      {"0123abcd-1111-2222-3333-444455556666", "0123abcd-****-****-****-************"},
      {"id 0123ABCD111122223333444455556666.", "id 0123ABCD************************."},
      {"{0123abcd-1111-2222-3333-444455556666}", "{0123abcd-****-****-****-************}"},
      {"short deadbeef-1234 stays", "short deadbeef-1234 stays"},
      {"GET https://svc.example/vpn/sub/TOKEN?key=1#frag failed", "GET https://***/*** failed"},
      {R"("vless://0123abcd-1111-2222-3333-444455556666@h.example:443?type=ws#DE")", R"("vless://***/***")"},
      {"http://user:pw@svc.example:8080?q=1 and https://svc.example", "http://***/*** and https://***"},
      {"file:///C:/Users/ivan/x.txt", "file:///***"},
      {"on DESKTOP-7Q2 (desktop-7q2.local), not DESKTOP-7Q23", "on *** (***), not DESKTOP-7Q23"},
      {"dial tcp 203.0.113.7:8443: i/o timeout; via localhost:2080",
       "dial tcp ***:***: i/o timeout; via ***:***"},
      {"[2001:db8::7]:443, fe80::1 and 2001:db8:0:0:0:0:0:1.", "[***]:***, *** and ***."},
      {"Сервер.рф и vpn.example.com. недоступны", "*** и ***. недоступны"},
      {"v1.0.58 at 12:34:56, sing-box.json, orvelvpn-app.log, std::string, 1.2.3",
       "v1.0.58 at 12:34:56, sing-box.json, orvelvpn-app.log, std::string, 1.2.3"},
      {R"(C:\Users\Иван Петров\AppData and C:/Users/Иван Петров/x)",
       R"(C:\Users\***\AppData and C:/Users/***/x)"},
      {"/home/other/.config and /srv/Иван Петров/data, Иван Петров",
       "/home/***/.config and /srv/***/data, Иван Петров"},
      // A host right after a colon, and the path after a host.
      {"upstream:secret-host.example.org, upstream:203.0.113.5:443 and upstream:2a01:4f8:c17:b8f::2",
       "upstream:***, upstream:***:*** and upstream:***"},
      {"GET https:sub.example.net/s?token=SECRETTOKEN123 failed", "GET https:***/*** failed"},
      // IPv4 in the other forms the system reads, with a port; other numbers stay.
      {"to 3405803781, 0xcb007105:443 and 0313.0.0161.05:80", "to ***, ***:*** and ***:***"},
      {"0xcb.0x710005 and 203.0x71.5", "*** and ***"},
      {"code 1234567, 0x10, 2.05 s, 0.05, 10.1, 99999999999",
       "code 1234567, 0x10, 2.05 s, 0.05, 10.1, 99999999999"},
      // Escaped and percent-encoded text reads as its plain form first.
      {R"(https:\/\/host.example\/s?token=SECRETTOKEN123 done)", "https://***/*** done"},
      {"url=https%3A%2F%2Fsvc.example%2Fsub%3Ftoken%3DX%26a%3D1 done", "url=https://***/*** done"},
      {"host%252Eexample%252Enet and sub\\u002eexample\\u002enet", "*** and ***"},
      {R"(C:\Users\Иван Петров\new and \uD83D\uDE00 and \uDE00)",
       "C:\\Users\\***\\new and 😀 and \xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::_masked_for_plain_http(c.in, "DESKTOP-7Q2", "Иван Петров"), c.out) << c.in;
}

// The tunnels' UUIDs are their credentials and the access code a bearer credential: plain
// HTTP gets every string masked, keys included; HTTPS gets the document as it is.
TEST(ReportSending, PlainHttpCarriesNoSecretAndNothingPersonal) {
  test::TempProfile home;
  // The temporary profile's folder name plays the user name here; it reaches the report through
  // app_base_dir, which lies below that folder.
  const std::string user = home.path().filename().string();
  const std::string uuid = "0123abcd-1111-2222-3333-444455556666";
  // The same digits without hyphens and in capitals, a form that a search for uuid in the body
  // would miss; the check for 111122223333 covers it.
  const std::string bare = "0123ABCD111122223333444455556666";
  ReportContext ctx;
  ctx.version = "v1.0.58";
  ctx.profile = reported_profile();
  ctx.profile->cabinet_url = "https://svc.example/a/KW-ABCD-EFGH";
  ctx.hostname = "DESKTOP-7Q2";
  ctx.last_error = "uuid " + uuid;
  // Two addresses on one host become the same masked key, so the second gets the suffix (2);
  // without it one result would replace the other.
  ctx.health_results = {{"https://probe.example/a?token=SECRET", "ok"},
                        {"https://probe.example/b", "failed"}};
  ctx.app_base_dir = home.path() / "base";
  const Json report = build_error_report(
      "connect",
      {"Error", "x " + uuid + " {" + bare + "}", "GET https://svc.example/vpn/sub/SECRET on DESKTOP-7Q2"},
      ctx);
  ASSERT_EQ(report["profile"]["source"], "KW-ABCD-EFGH");

  const auto trust = test::TestCa::shared().trust();
  struct Case {
    test::LocalServer::Scheme scheme;
    bool uuid_arrives;
  } cases[] = {{test::LocalServer::Scheme::Http, false}, {test::LocalServer::Scheme::Https, true}};
  for (const auto& c : cases) {
    test::LocalServer server(c.scheme);
    server.on("POST", "/r", test::LocalServer::text(200, "ok"));
    ASSERT_TRUE(send_error_report_payload(report, [](const std::string&) {}, {server.url("/r")}));
    ASSERT_EQ(server.request_count(), 1u);
    const std::string body = server.requests()[0].body;
    // The search must succeed over HTTPS as well as fail over HTTP, which shows that it would find
    // the UUID if it were there.
    EXPECT_EQ(body.find(uuid) != std::string::npos, c.uuid_arrives) << server.url("/r");
    if (!c.uuid_arrives) {
      for (const std::string& secret : {std::string("ABCD-EFGH"), std::string("111122223333"),
                                        std::string("SECRET"), std::string("DESKTOP-7Q2"), user}) {
        EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
      }
      const Json sent = Json::parse(body);
      EXPECT_EQ(sent["profile_uuids"][0], "***");
      EXPECT_EQ(sent["profile"]["profiles"][0]["uuid"], "***");
      EXPECT_EQ(sent["profile"]["source"], "KW-****-****");
      EXPECT_EQ(sent["system"]["hostname"], "***");
      EXPECT_EQ(sent["state"]["health_results"],
                (Json{{"https://***/***", "ok"}, {"https://***/*** (2)", "failed"}}));
    } else {
      EXPECT_EQ(body, report_body(report));
    }
  }
}

// Over plain HTTP the report keeps its keys and shape, but nothing in it names a tunnel, a
// server, an address, a port, a path, a credential or the proxy: not in the tunnels' fields,
// not quoted in a message, a trace or a log line.
TEST(ReportSending, PlainHttpNamesNoTunnelServerAddressOrCredential) {
  test::TempProfile home;
  profile::StoredProfile p;
  p.local_id = "0a1b2c3d";
  p.source = "https://svc.example/vpn/sub/abc";
  const auto tunnel = [](std::string name, std::string uuid, std::string server, int port,
                         std::string security, std::string transport, std::string sni, std::string path,
                         std::string host) {
    profile::VlessProfile t;
    t.name = std::move(name);
    t.uuid = std::move(uuid);
    t.server = std::move(server);
    t.port = port;
    t.security = std::move(security);
    t.transport = std::move(transport);
    t.sni = std::move(sni);
    t.ws_path = std::move(path);
    t.ws_host = std::move(host);
    return t;
  };
  // Form alone does not give these values away: DE 2 has a credential that is no UUID and a host
  // with a port, and the servers are names, an IPv6 and an IPv4 address. Ports such as 44301 are
  // unusual numbers, so a hit in the body can hardly be chance.
  p.profiles = {
      tunnel("DE 1", "0123abcd-1111-2222-3333-444455556666", "de1.tunnel-one.example", 44301, "tls", "ws",
             "sni-one.example", "/ws-alpha?ed=2048", "cdn-one.example"),
      tunnel("DE 2", "pass/word#only", "2001:db8:4:5::7", 44302, "tls", "ws", "sni-two.example", "/beta-path",
             "cdn-two.example:8080"),
      tunnel("FI 1", "0123abcd-aaaa-bbbb-cccc-ddddeeeeffff", "fi1.tunnel-three.example", 44303, "reality",
             "tcp", "sni-three.example", "", ""),
      tunnel("FI 2", "89abcdef-aaaa-bbbb-cccc-ddddeeeeffff", "198.51.100.23", 44304, "reality", "tcp",
             "sni-four.example", "", ""),
  };
  // Parts stand beside whole values, such as tunnel-one beside its server name and ws-alpha beside
  // /ws-alpha, so a value masked only in part fails too. The proxy's names and port 7443 belong to
  // no tunnel, so comparing with the tunnels' fields cannot be enough.
  const std::vector<std::string> secrets = {"de1.tunnel-one.example",
                                            "tunnel-one",
                                            "2001:db8:4:5::7",
                                            "fi1.tunnel-three.example",
                                            "198.51.100.23",
                                            "44301",
                                            "44302",
                                            "44303",
                                            "44304",
                                            "sni-one.example",
                                            "sni-two.example",
                                            "sni-three.example",
                                            "sni-four.example",
                                            "/ws-alpha",
                                            "ws-alpha",
                                            "ed=2048",
                                            "/beta-path",
                                            "cdn-one.example",
                                            "cdn-two.example",
                                            "8080",
                                            "pass/word",
                                            "word#only",
                                            "1111-2222",
                                            "aaaa-bbbb",
                                            "proxy.corp.example",
                                            "3128",
                                            "pac.corp.example",
                                            "192.0.2.55",
                                            "203.0.113.77",
                                            "7443",
                                            "svc.example",
                                            "/vpn/sub/abc"};

  profile::ensure_dirs();
  // Forms a value takes in a log: behind a tag, with a port, in square brackets for IPv6. The
  // second line also holds a destination that is no tunnel's.
  test::write_file(profile::LOG_DIR() / "sing-box.log",
                   "+0300 2026-01-01 10:00:00 INFO outbound/vless[wss-de-1]: outbound connection to "
                   "de1.tunnel-one.example:44301\r\n"
                   "+0300 2026-01-01 10:00:01 ERROR [1234 0ms] connection: open connection to "
                   "203.0.113.77:7443 using outbound/vless[reality-fi-2]: dial tcp 198.51.100.23:44304: "
                   "i/o timeout\r\n"
                   "+0300 2026-01-01 10:00:02 INFO inbound/tun[tun-in]: inbound packet connection from "
                   "172.19.0.1:53211 to [2001:db8:4:5::7]:44302\r\n");
  test::write_file(profile::SING_BOX_CONFIG_PATH(),
                   R"({"outbounds": [{"server": "fi1.tunnel-three.example", "server_port": 44303}]})");
  test::write_file(profile::LOG_DIR() / "orvelvpn-app.log",
                   "2026-01-01 10:00:03 Ошибка подключения: sni-four.example:44304 не отвечает\r\n");
  // The user's proxy, there while the report is built; the sending goes direct.
  platform::MemoryInternetSettings proxy;
  // Kept in an optional so that the scope can end at the reset below, after the report is built
  // and before it is sent; proxy is declared first and outlives it.
  std::optional<platform::ScopedInternetSettings> use(std::in_place, proxy);
  proxy.put("ProxyEnable", platform::SettingsValue::of_number(1));
  proxy.put("ProxyServer",
            platform::SettingsValue::of_string("http=proxy.corp.example:3128;https=192.0.2.55:3128"));
  proxy.put("ProxyOverride", platform::SettingsValue::of_string("*.corp.example;<local>"));
  proxy.put("AutoConfigURL", platform::SettingsValue::of_string("http://pac.corp.example/proxy.pac"));

  ReportContext ctx;
  ctx.version = "v1.0.58";
  ctx.profile = p;
  ctx.transport = "WSS";
  ctx.core_status = "sing-box: de1.tunnel-one.example:44301";
  // The tunnels' values percent-encoded and JSON-escaped too.
  ctx.last_error =
      "dial tcp [2001:db8:4:5::7]:44302: connection refused; via de1%2Etunnel-one%2Eexample "
      "%2Fws-alpha%3Fed%3D2048 and {\"host\": \"de1\\u002etunnel-one\\u002eexample\"}";
  ctx.visible_error = "Сервер cdn-two.example:8080 недоступен (/beta-path)";
  ctx.health_results = {{"https://probe.example/a", "ok"}};
  ctx.app_base_dir = home.path() / "base";
  // The credential in this link has a / and a # inside it. A pattern that took the first of them
  // for the end would leave word#only behind, which is why the secrets list that part by itself.
  const Json report = build_error_report(
      "connect",
      {"RuntimeError", "vless://pass/word#only@[2001:db8:4:5::7]:44302?sni=sni-two.example failed",
       "at sni-one.example /ws-alpha?ed=2048 with pass/word#only"},
      ctx);
  use.reset();

  test::LocalServer server(test::LocalServer::Scheme::Http);
  server.on("POST", "/r", test::LocalServer::text(200, "ok"));
  ASSERT_TRUE(send_error_report_payload(report, [](const std::string&) {}, {server.url("/r")}));
  ASSERT_EQ(server.request_count(), 1u);
  const std::string body = server.requests()[0].body;
  for (const std::string& secret : secrets)
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;

  // The same keys, the same shape; the tunnels' kinds stay.
  const Json sent = Json::parse(body);
  // Both lists follow the order in their documents, so a key that was masked, dropped or moved on
  // the way shows.
  std::vector<std::string> keys, sent_keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  for (const auto& [k, v] : sent.items()) sent_keys.push_back(k);
  EXPECT_EQ(sent_keys, keys);
  ASSERT_EQ(sent["profile"]["profiles"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& t = sent["profile"]["profiles"][i];
    EXPECT_EQ(t["kind"], report["profile"]["profiles"][i]["kind"]);
    // A port keeps its type: masked, it is the number 0 and not a text of asterisks.
    EXPECT_EQ(t["port"], 0);
    EXPECT_EQ(t["server"], "***");
  }
  EXPECT_EQ(sent["profile"]["profiles"][2]["ws_path"], "");  // nothing there, nothing masked
  EXPECT_EQ(sent["state"]["windows_proxy"]["proxy_enable"], 1);
  EXPECT_EQ(sent["state"]["windows_proxy"]["proxy_server"], "***");
  // The tails go as a whole and not piece by piece, so the outcome does not depend on which forms
  // of address the text masking knows.
  for (const char* tail : {"sing_box_config_masked", "app_log_masked", "sing_box_log_masked"})
    EXPECT_EQ(sent[tail], "***masked***") << tail;

  // Over HTTPS the document goes as built.
  const auto trust = test::TestCa::shared().trust();
  test::LocalServer secure(test::LocalServer::Scheme::Https);
  secure.on("POST", "/r", test::LocalServer::text(200, "ok"));
  ASSERT_TRUE(send_error_report_payload(report, [](const std::string&) {}, {secure.url("/r")}));
  EXPECT_EQ(secure.requests().at(0).body, report_body(report));
  // Counterpart to the searches above: the server name is in the document itself, so its absence
  // over plain HTTP is due to the masking.
  EXPECT_NE(report_body(report).find("de1.tunnel-one.example"), std::string::npos);
}

}  // namespace
}  // namespace orvelvpn::report
