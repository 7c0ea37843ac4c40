#include <gtest/gtest.h>

#include "net/http_client_internal.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace orvelvpn::net {
namespace {

TEST(NoProxyList, MatchesHostsAndTheirSubdomains) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything.test", 80, true},
      {"example.test", "example.test", 80, true},
      {"example.test", "api.example.test", 443, true},
      {".example.test", "api.example.test", 443, true},
      {"example.test", "badexample.test", 80, false},
      {"EXAMPLE.test", "Example.TEST", 80, true},
      {"a.test, 127.0.0.1", "127.0.0.1", 8080, true},
      {"127.0.0.1:9000", "127.0.0.1", 8080, false},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"[::1]", "::1", 80, true},
      {"", "example.test", 80, false},
      {" , ,", "example.test", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::_no_proxy_matches(c.list, c.host, c.port), c.bypass) << c.list << " / " << c.host;
  }
}

TEST(WindowsProxy, ServerEntriesAndBypassList) {
  struct Case {
    const char* name;
    detail::WindowsProxy settings;
    const char* scheme;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"switched off", {false, "127.0.0.1:3128", ""}, "http", "a.test", ""},
      {"one for all, http", {true, "127.0.0.1:3128", ""}, "http", "a.test", "http://127.0.0.1:3128"},
      {"one for all, https", {true, "127.0.0.1:3128", ""}, "https", "a.test", "http://127.0.0.1:3128"},
      {"per protocol", {true, "http=h.test:1;https=s.test:2", ""}, "https", "a.test", "http://s.test:2"},
      {"per protocol, none for https", {true, "http=h.test:1", ""}, "https", "a.test", ""},
      {"socks for the rest",
       {true, "http=h.test:1;socks=k.test:3", ""},
       "https",
       "a.test",
       "socks4://k.test:3"},
      {"scheme kept", {true, "https=https://s.test:2", ""}, "https", "a.test", "https://s.test:2"},
      {"empty server", {true, "", ""}, "http", "a.test", ""},
      {"<local> bypasses a plain name", {true, "p.test:1", "<local>"}, "http", "intranet", ""},
      {"<local> keeps dotted names", {true, "p.test:1", "<local>"}, "http", "a.test", "http://p.test:1"},
      {"wildcard bypass", {true, "p.test:1", "*.corp.test;<local>"}, "http", "www.CORP.test", ""},
      {"address bypass", {true, "p.test:1", "127.0.0.*"}, "http", "127.0.0.1", ""},
      {"no match", {true, "p.test:1", "*.corp.test"}, "http", "corp.test.other", "http://p.test:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::_windows_proxy_for(c.settings, c.scheme, c.host), c.expected) << c.name;
  }
}

TEST(Urls, BlanksAndNonAsciiAreQuotedAfterTheAuthorityOnly) {
  EXPECT_EQ(detail::_quote_url("http://127.0.0.1:8/a b/\xd0\xb6?q=\xd0\xb6#f g"),
            "http://127.0.0.1:8/a%20b/%D0%B6?q=%D0%B6#f%20g");
  EXPECT_EQ(detail::_quote_url("https://host.test"), "https://host.test");
  EXPECT_EQ(detail::_quote_url("/rel ative"), "/rel%20ative");
}

TEST(Trust, BundleAloneOrTheSystemStoreAsOpenSslVariablesName) {
  test::TempDir dir;
  const auto garbage = dir.path() / "garbage.pem";
  test::write_file(garbage, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const std::string good = test::TestCa::shared().ca_cert().string();
  test::ScopedEnv file("SSL_CERT_FILE", "/system/file.pem");
  test::ScopedEnv directory("SSL_CERT_DIR", "/system/certs");

  Request r;
  r.trust = Trust::BundleOrSystem;
  r.ca_bundle = good;
  detail::TrustFiles bundle = detail::_trust_files_for(r);
  EXPECT_TRUE(bundle.bundle);
  EXPECT_EQ(bundle.ca_file, good);
  EXPECT_EQ(bundle.ca_dir, "");

#ifdef _WIN32
  // Windows' client trusts the system store, whatever OpenSSL's variables say.
  const std::string system_file;
  const std::optional<std::string> system_dir;
#else
  const std::string system_file = "/system/file.pem";
  const std::optional<std::string> system_dir = "/system/certs";
#endif
  for (const auto& [trust, path] : {std::pair{Trust::BundleOrSystem, garbage},
                                    {Trust::BundleOrSystem, dir.path() / "none"},
                                    {Trust::System, std::filesystem::path(good)}}) {
    r.trust = trust;
    r.ca_bundle = path;
    detail::TrustFiles system = detail::_trust_files_for(r);
    EXPECT_FALSE(system.bundle) << path;
    EXPECT_EQ(system.ca_file, system_file);
    EXPECT_EQ(system.ca_dir, system_dir);
  }

  test::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  test::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  detail::TrustFiles built_in = detail::_trust_files_for(r);
  EXPECT_EQ(built_in.ca_file, "");
  EXPECT_FALSE(built_in.ca_dir);
}

TEST(Credentials, AreLeftOutOfMessages) {
  EXPECT_EQ(detail::_without_credentials("http://user:secret@p.test:8080"), "http://p.test:8080");
  // A password that holds what would end a user part: all of it goes, up to the last "@".
  for (const char* password : {"pa/ss", "pa#ss", "pa?ss", "p@/ss", "a/b?c#d"}) {
    EXPECT_EQ(detail::_without_credentials(std::string("http://user:") + password + "@p.test:8080"),
              "http://p.test:8080")
        << password;
  }
  EXPECT_EQ(detail::_without_credentials("http://p.test:8080/x@y"), "http://y");  // the safe reading
  EXPECT_EQ(detail::_without_credentials("p.test:8080"), "p.test:8080");
  EXPECT_EQ(detail::_without_credentials("user:secret@p.test:8080"), "p.test:8080");  // no scheme
  EXPECT_EQ(detail::_without_credentials("socks5h://u@[::1]:1080"), "socks5h://[::1]:1080");
  // Odd texts: whichever reading finds the user part, it is left out.
  EXPECT_EQ(detail::_without_credentials("a:b://u:p@h"), "a:b://h");
  EXPECT_EQ(detail::_without_credentials("u:p@h/x://y"), "h/x://y");
}

}  // namespace
}  // namespace orvelvpn::net
