#include "engine/tunnel_protocol.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace orvelvpn::engine {
namespace {

profile::VlessProfile wire_tunnel(bool reality) {
  profile::VlessProfile t;
  t.name = "Германия 1";
  t.uuid = "11111111-2222-3333-4444-555555555555";
  t.server = "de1.orvelvpn.example";
  t.port = 8443;
  t.sni = t.server;
  if (reality) {
    t.security = "reality";
    t.transport = "tcp";
    t.public_key = "pk-AbC_d";
    t.short_id = "ab12";
    t.flow = "xtls-rprx-vision";
  } else {
    t.security = "tls";
    t.transport = "ws";
    t.ws_path = "/ws?ed=2048";
    t.ws_host = t.server;
  }
  return t;
}

TEST(TunnelProtocol, RecordsAndStartsTravelUnchanged) {
  LaunchRequest request;
  request.tunnels = {wire_tunnel(false), wire_tunnel(true)};
  request.test_url = "https://www.gstatic.com/generate_204";
  request.builtin_suffixes = false;
  const LaunchRequest back =
      launch_from_message(json_file::parse_strict(frame_message(launch_to_message(request)).substr(4)));
  EXPECT_EQ(back.tunnels, request.tunnels);
  EXPECT_EQ(back.test_url, request.test_url);
  EXPECT_FALSE(back.builtin_suffixes);
}

// Every fault refuses the whole record: what reaches the configuration is only what the
// checks let through.
TEST(TunnelProtocol, ARecordOutOfBoundsIsRefused) {
  const Json good = tunnel_to_message(wire_tunnel(true));
  const std::vector<std::pair<std::string, Json>> cases = {
      {"unknown member",
       [&] {
         Json r = good;
         r["config"] = "C:\\ProgramData\\x.json";
         return r;
       }()},
      {"missing uuid",
       [&] {
         Json r = good;
         r.erase("uuid");
         return r;
       }()},
      {"port as text",
       [&] {
         Json r = good;
         r["port"] = "443";
         return r;
       }()},
      {"port 0",
       [&] {
         Json r = good;
         r["port"] = 0;
         return r;
       }()},
      {"port 65536",
       [&] {
         Json r = good;
         r["port"] = 65536;
         return r;
       }()},
      {"negative port",
       [&] {
         Json r = good;
         r["port"] = -1;
         return r;
       }()},
      {"newline in server",
       [&] {
         Json r = good;
         r["server"] = "a.example\n\"log\":{}";
         return r;
       }()},
      {"blank in server",
       [&] {
         Json r = good;
         r["server"] = "a .example";
         return r;
       }()},
      {"C1 control in name",
       [&] {
         Json r = good;
         r["name"] = "x\xc2\x85y";
         return r;
       }()},
      {"long path",
       [&] {
         Json r = good;
         r["ws_path"] = std::string(3000, 'a');
         return r;
       }()},
      {"unsupported kind",
       [&] {
         Json r = good;
         r["security"] = "none";
         return r;
       }()},
      {"reality without key",
       [&] {
         Json r = good;
         r["public_key"] = "";
         return r;
       }()},
      {"nested object",
       [&] {
         Json r = good;
         r["name"] = Json::object();
         return r;
       }()},
      {"not an object", Json("/etc/passwd")},
  };
  for (const auto& [what, record] : cases) {
    EXPECT_THROW(tunnel_from_message(record), Error) << what;
  }
  EXPECT_EQ(tunnel_from_message(good), wire_tunnel(true));
}

TEST(TunnelProtocol, AStartOutOfBoundsIsRefused) {
  LaunchRequest request;
  request.tunnels = {wire_tunnel(false)};
  request.test_url = "https://example.org/204";
  const Json good = launch_to_message(request);
  const std::vector<std::pair<std::string, Json>> cases = {
      {"a path for the tunnels",
       [&] {
         Json m = good;
         m["tunnels"] = "C:\\Users\\x\\sing-box.json";
         return m;
       }()},
      {"no tunnels",
       [&] {
         Json m = good;
         m["tunnels"] = Json::array();
         return m;
       }()},
      {"a document",
       [&] {
         Json m = good;
         m["config"] = Json::object();
         return m;
       }()},
      {"a file URL",
       [&] {
         Json m = good;
         m["test_url"] = "file:///C:/Windows/win.ini";
         return m;
       }()},
      {"a quote in the URL",
       [&] {
         Json m = good;
         m["test_url"] = "https://a\"b";
         return m;
       }()},
      {"other suffixes",
       [&] {
         Json m = good;
         m["direct_suffixes"] = Json::array({"evil.example"});
         return m;
       }()},
  };
  for (const auto& [what, message] : cases) {
    EXPECT_THROW(launch_from_message(message), Error) << what;
  }
}

// What the reader is handed on the wire: bounded before the body is read or held.
class BytesConnection : public platform::LocalConnection {
 public:
  explicit BytesConnection(std::string bytes) : bytes_(std::move(bytes)) {}
  bool write_all(const char*, std::size_t) override { return true; }
  std::size_t read_some(char* data, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - pos_);
    bytes_.copy(data, n, pos_);
    pos_ += n;
    return n;
  }
  void shutdown() override {}
  const platform::PeerIdentity& peer() const override { return peer_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  platform::PeerIdentity peer_;
};

std::string framed_text(const std::string& body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + body;
}

TEST(TunnelProtocol, TheReaderRefusesFramesOutOfBounds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"over the size", std::string("\xff\xff\xff\x7f", 4) + "{}"},
      {"cut off", framed_text("{\"type\":\"hello\"}").substr(0, 10)},
      {"not JSON", framed_text("{type: hello}")},
      {"not an object", framed_text("[1,2]")},
      {"too deep", framed_text("{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}")},
  };
  for (const auto& [what, bytes] : cases) {
    BytesConnection connection(bytes);
    MessageReader reader(connection);
    EXPECT_THROW(reader.next(), Error) << what;
  }
  BytesConnection two(framed_text("{\"type\":\"a\"}") + framed_text("{\"type\":\"b\"}"));
  MessageReader reader(two);
  EXPECT_EQ(reader.next()->at("type"), "a");
  EXPECT_EQ(reader.next()->at("type"), "b");
  EXPECT_FALSE(reader.next().has_value());
}

TEST(TunnelProtocol, AMessageNamesOnlyItsOwnMembers) {
  EXPECT_EQ(message_type(json_file::parse_strict(R"({"type":"io"})"), {}), "io");
  EXPECT_THROW(message_type(json_file::parse_strict(R"({"type":"io","path":"C:\\x"})"), {}), Error);
  EXPECT_THROW(message_type(json_file::parse_strict(R"({"type":"stop"})"), {"force"}), Error);
  EXPECT_THROW(message_type(json_file::parse_strict(R"({"type":7})"), {}), Error);
}

}  // namespace
}  // namespace orvelvpn::engine
