/*
 * Runs check_for_update and download_update against local HTTP and HTTPS servers that answer by
 * path. The fixture tests register answers, point the shared options at them, and judge the
 * outcome by the returned value or the error text, by the servers' request counts and by what is
 * left in the temporary directory. Trust in certificates needs a separate process: one test copies
 * this executable, starts the copy with addresses in its environment, and reads the lines that
 * another test prints there.
 */
#include "updater/update.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/deep_json.hpp"
#include "support/local_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "updater/update_internal.hpp"

namespace orvelvpn::updater {
namespace {

namespace fs = std::filesystem;
using test::LocalServer;
using namespace std::chrono_literals;

// EVP_Digest sets size to the bytes it wrote, 32 for SHA-256, so only that part of the larger
// buffer becomes hex: 64 lower-case digits. The length is passed explicitly because a digest may
// hold zero bytes.
std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return text::hex_lower(std::string(reinterpret_cast<const char*>(digest), size));
}

// The checksum goes in exactly as given, so tests can announce one that is upper-case, too short
// or plainly wrong. Building through Json leaves the quoting and escaping of the values to the
// library.
std::string manifest(const std::string& version, const std::string& url, const std::string& sha) {
  return Json{{"version", version}, {"url", url}, {"sha256", sha}}.dump();
}

// A fresh profile and temporary directory, no proxy from the environment, and the
// throwaway CA as the bundle the update requests trust.
class UpdateTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so temp already has its directory.
  // installed_build has to be true here, because a check with false returns nothing and sends no
  // request.
  UpdateTest() {
    options.installed_build = true;
    options.ca_bundle = test::TestCa::shared().ca_cert();
    options.temp_dir = temp.path();
  }

  // Returns the text of the Error thrown by fn. If nothing is thrown, the test is marked as failed
  // but goes on with an empty string, so the caller's own expectations still run. An exception of
  // another type passes through to GoogleTest, which fails the test.
  std::string expect_failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  // The order of a directory iteration is unspecified, so callers compare the result with no names
  // or with exactly one.
  std::vector<std::string> files_in_temp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  test::TempProfile profile;
  // Environment names are case-sensitive on POSIX systems, so both spellings are covered; a proxy
  // picked up from either would stand between the updater and the local servers.
  test::ScopedEnv no_proxy_lower{"http_proxy", std::nullopt}, no_proxy_upper{"HTTP_PROXY", std::nullopt},
      no_https_lower{"https_proxy", std::nullopt}, no_https_upper{"HTTPS_PROXY", std::nullopt},
      no_all_lower{"all_proxy", std::nullopt}, no_all_upper{"ALL_PROXY", std::nullopt};
  test::TempDir temp;
  UpdateOptions options;
  // Declared after temp and options and therefore destroyed before them. The plain server mostly
  // serves to show, through its request count, which requests must not reach it.
  LocalServer https{LocalServer::Scheme::Https};
  LocalServer http{LocalServer::Scheme::Http};
};

TEST_F(UpdateTest, DevelopmentBuildAsksNothing) {
  // Version 9.9.9 is far newer than the installed one, so an empty result can only come from
  // installed_build being false.
  https.on("/m.json", LocalServer::text(200, manifest("9.9.9", "https://h/a.zip", "00")));
  options.installed_build = false;
  options.manifest_urls = {https.localhost_url("/m.json")};
  EXPECT_EQ(check_for_update("v1.0.58", 5s, options), std::nullopt);
  EXPECT_EQ(https.request_count(), 0u);
}

TEST_F(UpdateTest, FindsANewerBuildOverVerifiedHttps) {
  // The address already carries a query, so the added t parameter has to be joined with an
  // ampersand: the server must see a query starting with channel=win&t=.
  options.manifest_urls = {https.localhost_url("/m.json?channel=win")};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.0.59", true}, {"1.0.58.0", true}, {"v1.0.58", false}, {"1.0.59-beta", false}};
  for (const auto& [version, offered] : cases) {
    // Registered anew under the same path in each pass; the test relies on the latest answer being
    // the one served.
    https.on("/m.json",
             LocalServer::text(200, manifest(version, "https://h/a.zip", "AbC"), "application/json"));
    const auto found = check_for_update("v1.0.58", 5s, options);
    ASSERT_EQ(found.has_value(), offered) << version;
    if (found) {
      // The version comes back as the manifest spells it, while the checksum AbC comes back in
      // lower case.
      EXPECT_EQ(*found, (UpdateInfo{version, "https://h/a.zip", "abc", ""}));
    }
  }
  // One request per case, offered or not. The size is asserted first because seen[0] is read right
  // after it.
  const auto seen = https.requests();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].query.rfind("channel=win&t=", 0), 0u) << seen[0].query;
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(seen[0].header("Pragma"), "no-cache");
}

TEST_F(UpdateTest, ManifestFailuresAreReportedAndLaterAddressesTried) {
  https.on("/good.json", LocalServer::text(200, manifest("1.0.59", "https://h/a.zip", "ab")));
  https.on("/bad-json.json", LocalServer::text(200, "{\"version\": "));
  // Apart from the three bytes of the byte order mark this equals good.json, so the mark alone
  // causes the refusal.
  https.on("/bom.json", LocalServer::text(200, "\xEF\xBB\xBF" + manifest("1.0.59", "https://h/a.zip", "ab")));
  // In UTF-8 the byte E9 must be followed by two continuation bytes, but a quote follows here, so
  // the text is malformed although its JSON structure is complete.
  https.on("/latin1.json",
           LocalServer::text(200, "{\"version\": \"1.0.59\xE9\", \"url\": \"u\", \"sha256\": \"s\"}"));
  https.on("/gone.json", LocalServer::text(404, "no"));
  // The target is a good manifest on the same HTTPS server, so the check can fail only because the
  // redirect is not followed.
  https.on("/moved.json", LocalServer::redirect(308, https.localhost_url("/good.json")));
  https.on("/to-plain.json", LocalServer::redirect(302, http.url("/good.json")));
  http.on("/good.json", LocalServer::text(200, manifest("1.0.59", "https://h/a.zip", "ab")));
  // 64 KiB at most, and a document no deeper than 64 levels.
  const std::string small = manifest("1.0.59", "https://h/a.zip", "ab");
  // Trailing spaces are valid JSON whitespace, so these documents differ from a good one in size
  // alone: full.json has exactly 65536 bytes, long.json has 65537.
  https.on("/full.json", LocalServer::text(200, small + std::string(64 * 1024 - small.size(), ' ')));
  https.on("/long.json", LocalServer::text(200, small + std::string(64 * 1024 - small.size() + 1, ' ')));
  https.on("/huge.json", LocalServer::text(200, small + std::string(8 * 1024 * 1024, ' ')));
  https.on("/deep.json", LocalServer::text(200, R"({"version": "1.0.59", "url": "u", "sha256": "s", "x": )" +
                                                    test::nested_json(100'000) + "}"));

  // The server lives only inside the block below, so its address outlives it and then points at a
  // port where it no longer listens.
  std::string closed_url;
  {
    LocalServer gone(LocalServer::Scheme::Https);
    closed_url = gone.url("/m.json");
  }
  // Replacing the first four characters turns http into https and keeps the host and port, which
  // gives a TLS address that leads to the plain server.
  const std::vector<std::string> failing = {
      closed_url,                                     // unreachable
      http.url("/good.json"),                         // plain HTTP is never asked
      http.url("/good.json").replace(0, 4, "https"),  // no TLS there
      https.localhost_url("/bad-json.json"),
      https.localhost_url("/bom.json"),
      https.localhost_url("/latin1.json"),
      https.localhost_url("/gone.json"),
      https.localhost_url("/moved.json"),
      https.localhost_url("/to-plain.json"),  // an answer from whoever sits on the way
      https.localhost_url("/long.json"),
      https.localhost_url("/huge.json"),
      https.localhost_url("/deep.json"),
  };
  // Each address is tried alone, so that no good one after it can hide its failure.
  for (const auto& url : failing) {
    options.manifest_urls = {url};
    const std::string message = expect_failure([&] { check_for_update("v1.0.58", 2s, options); });
    EXPECT_EQ(message.rfind("Не удалось проверить обновление: ", 0), 0u) << url << ": " << message;
  }
  // The plain address, the https address on the same port and the redirect in to-plain.json all
  // lead towards this server, yet none may become a request there.
  EXPECT_EQ(http.request_count(), 0u);
  // Accepted at exactly the limit, which shows that the single extra byte is what makes long.json
  // fail.
  options.manifest_urls = {https.localhost_url("/full.json")};
  EXPECT_TRUE(check_for_update("v1.0.58", 2s, options).has_value());

  // The first address that answers wins; nothing after it is asked.
  options.manifest_urls = {https.localhost_url("/bad-json.json"), https.localhost_url("/good.json"),
                           https.localhost_url("/gone.json")};
  EXPECT_TRUE(check_for_update("v1.0.58", 2s, options).has_value());
  // If gone.json had been asked as well, it would be the last request here.
  EXPECT_EQ(https.requests().back().path, "/good.json");
}

// A manifest that parses but lacks a key is treated differently from an unreadable one: the error
// is just the quoted key name, without the usual prefix, and it ends the whole check. The second
// address would have succeeded, so the request count of 1 proves that it was not tried.
TEST_F(UpdateTest, ManifestWithoutAKeyFailsWithoutTryingFurther) {
  https.on("/no-sha.json", LocalServer::text(200, R"({"version": "1.0.59", "url": "https://h/a.zip"})"));
  https.on("/good.json", LocalServer::text(200, manifest("1.0.59", "https://h/a.zip", "ab")));
  options.manifest_urls = {https.localhost_url("/no-sha.json"), https.localhost_url("/good.json")};
  EXPECT_EQ(expect_failure([&] { check_for_update("v1.0.58", 2s, options); }), "'sha256'");
  EXPECT_EQ(https.request_count(), 1u);
}

TEST_F(UpdateTest, DownloadVerifiesAnUpperCaseChecksum) {
  // The explicit length of 15 keeps the two zero bytes, at which the literal would otherwise end.
  // Together with the CR LF pair and the FF byte they would expose any handling of the archive as
  // text.
  const std::string archive =
      std::string("PK\x03\x04\0\0binary\r\n\xff", 15) + test::repeat_text("payload", 200000);
  https.on("/OrvelVPN.zip", LocalServer::text(200, archive, "application/zip"));
  https.on("/m.json", LocalServer::text(200, manifest("1.0.59", https.localhost_url("/OrvelVPN.zip"),
                                                      text::ascii_upper(sha256_of(archive)))));
  options.manifest_urls = {https.localhost_url("/m.json")};
  const auto info = check_for_update("v1.0.58", 5s, options);
  ASSERT_TRUE(info.has_value());

  std::vector<std::string> logged;
  const fs::path path = download_update(
      *info, [&](const std::string& line) { logged.push_back(line); }, options);
  EXPECT_EQ(path, temp.path() / "OrvelVPN-update-1.0.59.zip");
  EXPECT_EQ(test::read_file(path), archive);
  EXPECT_EQ(logged, std::vector<std::string>{"Скачиваю обновление..."});
  // The finished archive is the only file, so no partial file may stay beside it.
  EXPECT_EQ(files_in_temp(), std::vector<std::string>{"OrvelVPN-update-1.0.59.zip"});
}

// Whatever its size, the archive goes to the disk as it arrives: the server sends the rest
// only once the first megabyte is on the disk.
TEST_F(UpdateTest, ArchiveIsWrittenAsItArrivesAndHashedOnTheWay) {
  const std::string first = test::repeat_text("first part ", 1024 * 1024);
  const std::string rest = test::repeat_text("rest ", 3 * 1024 * 1024);
  // Set on the server's thread and read on the test's thread, hence atomic.
  std::atomic<bool> on_disk_before_the_end{false};
  const fs::path dir = temp.path();
  https.on("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again with a growing offset until the announced length is sent.
    // The first call, at offset 0, sends the first part; the next one holds back the rest until
    // the file shows up.
    res.set_content_provider(first.size() + rest.size(), "application/zip",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(first.data(), first.size());
                               // Waits at most 500 times 10 ms, about 5 s, and then sends the rest
                               // anyway. An updater that kept the archive in memory would thus
                               // finish and fail the expectation below instead of hanging.
                               for (int i = 0; i < 500 && !on_disk_before_the_end; ++i) {
                                 for (const auto& entry : fs::directory_iterator(dir)) {
                                   std::error_code ec;
                                   // Half of the first part is enough, which leaves room for bytes
                                   // still held in buffers between the socket and the file.
                                   if (fs::file_size(entry.path(), ec) >= first.size() / 2)
                                     on_disk_before_the_end = true;
                                 }
                                 // Returning false aborts the response when the server is being
                                 // stopped, so this wait cannot hold up its shutdown.
                                 if (!https.stop_signal().sleep(10ms)) return false;
                               }
                               return sink.write(rest.data(), rest.size());
                             });
  });
  const UpdateInfo info{"1.0.59", https.localhost_url("/a.zip"), sha256_of(first + rest), ""};
  const fs::path path = download_update(info, {}, options);
  EXPECT_TRUE(on_disk_before_the_end);
  EXPECT_EQ(test::read_file(path), first + rest);
  EXPECT_EQ(files_in_temp(), std::vector<std::string>{"OrvelVPN-update-1.0.59.zip"});
}

// Run by TheProgramsBundleIsTheOnlyRootOfTheUpdateRequests from a copy of this program:
// the check and the download with the program's own trust, against the addresses it is given.
TEST(UpdateDefaults, ChildUsesTheProgramsOwnTrust) {
  // Empty in an ordinary run of the suite, where this test skips itself; the parent test sets it
  // for the child.
  const std::string manifest_url = platform::get_env("ORVELVPN_TEST_MANIFEST_URL");
  if (manifest_url.empty()) GTEST_SKIP() << "run as a child by UpdateTest";
  // ca_bundle is left at its default, unlike in the fixture, because that default is what the
  // parent wants to see at work.
  UpdateOptions options;
  options.installed_build = true;
  options.manifest_urls = {manifest_url};
  options.temp_dir = platform::path_from_utf8(platform::get_env("ORVELVPN_TEST_TEMP"));
  // Turns a call into one word or a reason, so the parent can tell a refusal from a crash. No
  // expectation is made here, and the child exits with 0 either way.
  const auto outcome = [](const std::function<void()>& call) -> std::string {
    try {
      call();
      return "accepted";
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  };
  std::cout << "check: " << outcome([&] { check_for_update("v1.0.58", 5s, options); }) << "\n";
  // The checksum fits the body that the parent serves as /a.zip, so a refused download points to
  // trust and not to the contents.
  const UpdateInfo info{"1.0.59", platform::get_env("ORVELVPN_TEST_ARCHIVE_URL"), sha256_of("zip"), ""};
  std::cout << "download: " << outcome([&] { download_update(info, {}, options); }) << std::endl;
}

// A server that only the system trust store vouches for (SSL_CERT_FILE here; under Wine the
// system store takes every certificate) serves the updater only while no bundle lies beside
// the program, as for the access import.
TEST_F(UpdateTest, TheProgramsBundleIsTheOnlyRootOfTheUpdateRequests) {
  EXPECT_EQ(UpdateOptions{}.ca_bundle, profile::AccessOptions::default_ca_bundle_path());
  https.on("/m.json",
           LocalServer::text(200, manifest("1.0.59", https.localhost_url("/a.zip"), sha256_of("zip"))));
  https.on("/a.zip", LocalServer::text(200, "zip"));
  // Must stay in scope while the children run, since they get the system trust from it.
  const auto trust = test::TestCa::shared().trust();
  // A second CA that did not issue the server's certificate. With it as the bundle the requests
  // must fail even though the system store would accept the server.
  const test::TestCa stranger;
  // The bundle is looked up beside the executable, so the program is copied to a directory of its
  // own, where cacert.pem can come and go without touching the real build directory.
  const fs::path program = temp.path() / "program" / platform::executable_path().filename();
  fs::create_directories(program.parent_path());
  fs::copy_file(platform::executable_path(), program);
  for (const bool bundle : {true, false}) {
    SCOPED_TRACE(bundle ? "with a bundle" : "without one");
    if (bundle) fs::copy_file(stranger.ca_cert(), program.parent_path() / "cacert.pem");
    if (!bundle) fs::remove(program.parent_path() / "cacert.pem");
    platform::ProcessSpec spec;
    // The filter limits the child to the one test meant for it; without it the copy would run the
    // whole suite, this test included.
    spec.args = {platform::path_to_utf8(program),
                 "--gtest_filter=UpdateDefaults.ChildUsesTheProgramsOwnTrust"};
    spec.extra_env = {{"ORVELVPN_TEST_MANIFEST_URL", https.localhost_url("/m.json")},
                      {"ORVELVPN_TEST_ARCHIVE_URL", https.localhost_url("/a.zip")},
                      {"ORVELVPN_TEST_TEMP", platform::path_to_utf8(temp.path())}};
    auto child = platform::Process::start(spec);
    // Both stay empty if the child prints no such line, which fails the comparisons below in
    // either pass.
    std::string check, download;
    // The output is read before the wait, because a child blocked on a full pipe would not exit.
    for (const auto& line : test::lines_of(*child)) {
      if (line.rfind("check: ", 0) == 0) check = line.substr(7);
      if (line.rfind("download: ", 0) == 0) download = line.substr(10);
    }
    ASSERT_TRUE(child->wait_for(30s));
    EXPECT_EQ(child->exit_code(), 0u);
    if (bundle) {
      EXPECT_EQ(check.rfind("refused: Не удалось проверить обновление: ", 0), 0u) << check;
      EXPECT_EQ(download.rfind("refused: Не удалось скачать обновление: ", 0), 0u) << download;
    } else {
      EXPECT_EQ(check, "accepted");
      EXPECT_EQ(download, "accepted");
    }
  }
}

// Both archives come with their correct checksum, so only the size can decide: 1000 bytes pass
// under a cap of 1000, 1001 do not.
TEST_F(UpdateTest, ArchiveLongerThanTheCapFailsAndLeavesNothing) {
  options.max_archive_bytes = 1000;
  https.on("/exact.zip", LocalServer::text(200, std::string(1000, 'a')));
  https.on("/long.zip", LocalServer::text(200, std::string(1001, 'a')));
  EXPECT_NO_THROW(download_update(
      {"1.0.59", https.localhost_url("/exact.zip"), sha256_of(std::string(1000, 'a')), ""}, {}, options));
  // Removes the result of the accepted download, so that any file found at the end must come from
  // the refused one.
  fs::remove(temp.path() / "OrvelVPN-update-1.0.59.zip");
  const std::string message = expect_failure([&] {
    download_update({"1.0.59", https.localhost_url("/long.zip"), sha256_of(std::string(1001, 'a')), ""}, {},
                    options);
  });
  EXPECT_EQ(message.rfind("Не удалось скачать обновление: ", 0), 0u) << message;
  EXPECT_NE(message.find("больше 1000 байт"), std::string::npos) << message;
  EXPECT_TRUE(files_in_temp().empty());
  EXPECT_EQ(MAX_ARCHIVE_BYTES, 512u * 1024 * 1024);
}

// One byte now and then keeps the idle time-out at bay; the deadline still ends the request:
// three times the time-out for the manifest, ten times for the archive.
TEST_F(UpdateTest, TricklingServersCannotHoldTheCheckOrTheDownload) {
  // 100,000 pieces at 50 ms each would take over 80 minutes, far past both deadlines, while a gap
  // of 50 ms stays well below the idle time-outs of 500 ms and 300 ms.
  https.on("/m.json", https.slow_steady(" ", 100'000, 50ms));
  https.on("/a.zip", https.slow_steady("z", 100'000, 50ms));
  options.manifest_urls = {https.localhost_url("/m.json")};
  options.download_timeout = 300ms;
  const UpdateInfo info{"1.0.59", https.localhost_url("/a.zip"), "00", ""};
  // The manifest gets 3 times 500 ms, reported as 1,5 with a decimal comma, and the archive 10
  // times 300 ms, reported as 3.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* seconds;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"manifest", [&] { check_for_update("v1.0.58", 500ms, options); }, "(1,5 с)", 1500ms},
      {"archive", [&] { download_update(info, {}, options); }, "(3 с)", 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    const std::string message = expect_failure(c.call);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(message.find("Превышено общее время запроса"), std::string::npos) << message;
    EXPECT_NE(message.find(c.seconds), std::string::npos) << message;
    // The 50 ms below allow for coarse timers and the 4 s above for a busy machine; the upper
    // bound still lies far below the time the full answer would take.
    EXPECT_GE(took, c.expected - 50ms);
    EXPECT_LT(took, c.expected + 4s);
  }
  EXPECT_TRUE(files_in_temp().empty());
}

TEST_F(UpdateTest, ChecksumWithABlankNeverMatchesAndTheFileGoes) {
  https.on("/a.zip", LocalServer::text(200, "archive bytes"));
  const std::string sha = sha256_of("archive bytes");
  // A blank before, a blank after, and a checksum one digit short: the announced text is neither
  // trimmed nor matched in part.
  for (const std::string& announced : {" " + sha, sha + " ", sha.substr(1)}) {
    const UpdateInfo info{"1.0.59", https.localhost_url("/a.zip"), announced, ""};
    EXPECT_EQ(expect_failure([&] { download_update(info, {}, options); }),
              "Контрольная сумма обновления не совпала");
    EXPECT_TRUE(files_in_temp().empty());
  }
}

// Covers a transfer that breaks, an error status and a scheme that is not supported; in each case
// the file already under the target name must survive with its contents.
TEST_F(UpdateTest, FailedDownloadKeepsAnEarlierFile) {
  https.on("/cut.zip", LocalServer::cut_off("first half", 1000));
  https.on("/gone.zip", LocalServer::text(404, "no"));
  const fs::path target = temp.path() / "OrvelVPN-update-1.0.59.zip";
  test::write_file(target, "earlier download");
  for (const std::string& url : {https.localhost_url("/cut.zip"), https.localhost_url("/gone.zip"),
                                 std::string("ftp://127.0.0.1/a.zip")}) {
    // The checksum is that of the earlier file, so an updater that reused this file instead of
    // downloading would succeed, and the test would fail.
    const UpdateInfo info{"1.0.59", url, sha256_of("earlier download"), ""};
    const std::string message = expect_failure([&] { download_update(info, {}, options); });
    EXPECT_EQ(message.rfind("Не удалось скачать обновление: ", 0), 0u) << url << ": " << message;
    EXPECT_EQ(message.find(".zip"), std::string::npos) << message;  // addresses by scheme and host only
    EXPECT_EQ(test::read_file(target), "earlier download") << url;
    // The earlier file must also be the only one: what a broken transfer had written may not
    // remain under another name.
    EXPECT_EQ(files_in_temp(), std::vector<std::string>{target.filename().string()}) << url;
  }
}

TEST_F(UpdateTest, OnlyOwnHostsAreRetriedOverPlainHttp) {
  // The https address reaches a plain HTTP server: the TLS attempt fails, and only the
  // retry over plain HTTP on the same port can succeed.
  http.on("/a.zip", LocalServer::text(200, "archive bytes"));
  const std::string https_url = http.url("/a.zip").replace(0, 4, "https");
  const UpdateInfo info{"1.0.59", https_url, sha256_of("archive bytes"), ""};

  // The server's own address is not in this list, so the failed TLS attempt is final and the plain
  // server counts no request.
  options.own_hosts = {"mirror.example"};
  const std::string message = expect_failure([&] { download_update(info, {}, options); });
  EXPECT_EQ(message.rfind("Не удалось скачать обновление: ", 0), 0u) << message;
  EXPECT_EQ(http.request_count(), 0u);

  options.own_hosts = {"127.0.0.1", "localhost"};
  EXPECT_EQ(test::read_file(download_update(info, {}, options)), "archive bytes");
  // Just the plain retry counts; the TLS attempt before it never became an HTTP request.
  EXPECT_EQ(http.request_count(), 1u);
}

// The version becomes part of the archive's file name, so separators, blanks, a tab and a colon
// are refused. The last case ends in the bytes D9 A9, the Arabic-Indic digit nine in UTF-8: a
// digit by Unicode, but not an ASCII one.
TEST_F(UpdateTest, UnsafeVersionTextIsRefusedBeforeAnyRequest) {
  https.on("/a.zip", LocalServer::text(200, "archive bytes"));
  for (const std::string version :
       {"1.0/59", "..\\1.0.59", "1.0 59", "1.0.59\t", "1.0.59:x", "1.0.5\xD9\xA9"}) {
    const UpdateInfo info{version, https.localhost_url("/a.zip"), sha256_of("archive bytes"), ""};
    bool logged = false;
    const std::string message = expect_failure([&] {
      download_update(
          info, [&](auto&) { logged = true; }, options);
    });
    EXPECT_EQ(message.rfind("Не удалось скачать обновление: ", 0), 0u) << version;
    // The refusal has to come before the progress line is logged, not merely before the request.
    EXPECT_FALSE(logged) << version;
  }
  EXPECT_EQ(https.request_count(), 0u);
  EXPECT_TRUE(files_in_temp().empty());
}

}  // namespace
}  // namespace orvelvpn::updater
