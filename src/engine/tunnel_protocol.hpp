#pragma once

// The messages between the window and the tunnel service: small JSON objects, each behind a
// 4-byte little-endian length, read with the bounds of every other outside JSON. A message
// with a member its type does not name, a wrong kind of value or a record out of bounds is
// refused whole.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_file.hpp"
#include "engine/tunnel_host.hpp"
#include "platform/local_channel.hpp"
#include "profile/records.hpp"

namespace orvelvpn::engine {

// Raised by either side when the protocols differ: the window and the service say so.
inline constexpr int TUNNEL_PROTOCOL = 1;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4u << 20;
inline constexpr std::size_t MAX_TUNNELS = 4096;
inline constexpr std::size_t MAX_LINE_BYTES = 64u << 10;

// A message of this type with no other member yet.
Json typed_message(const char* type);

// The length-prefixed form of a message.
std::string frame_message(const Json& message);

// Sends one message; false when the other end has gone.
bool send_message(platform::LocalConnection& connection, const Json& message);

// Reads whole messages from a connection, one at a time.
class MessageReader {
 public:
  explicit MessageReader(platform::LocalConnection& connection) : connection_(connection) {}
  // The next message, or nothing at the end of the connection. Throws orvelvpn::Error
  // (ProtocolError) on a frame over MAX_MESSAGE_BYTES, a cut-off frame, text that is not a JSON
  // object, or nesting over MAX_DEPTH.
  std::optional<Json> next();

 private:
  bool fill(std::size_t size);

  platform::LocalConnection& connection_;
  std::string buffer_;
};

// The type of a message checked against the members it may have: `required` must be there,
// `optional` may be; anything else, or a "type" that is not text, throws ProtocolError.
std::string message_type(const Json& message, std::initializer_list<const char*> required,
                         std::initializer_list<const char*> optional = {});

// A tunnel record as it travels, and back: every field checked (known members only, text of
// bounded length without control characters, host-like fields without blanks, a port from 1 to
// 65535, a supported kind). Throws ProtocolError naming the fault.
Json tunnel_to_message(const profile::VlessProfile& tunnel);
profile::VlessProfile tunnel_from_message(const Json& record);

// A start request, and back, checked the same way (the test URL an http(s) URL).
Json launch_to_message(const LaunchRequest& request);
LaunchRequest launch_from_message(const Json& message);

// Text of a member that must be text; ProtocolError otherwise.
std::string text_member(const Json& message, const char* key);
// A member that must be a whole number from 0 to `max`; ProtocolError otherwise.
std::uint64_t count_member(const Json& message, const char* key, std::uint64_t max);

}  // namespace orvelvpn::engine
