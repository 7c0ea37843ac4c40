#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/simd.hpp"

// Reading a downloaded subscription body; no network, so it builds without the HTTP client.
namespace orvelvpn::profile {

// A subscription body as text: lenient base64 when it decodes, else the trimmed body. The
// text is valid UTF-8 either way (an invalid sequence becomes U+FFFD).
std::string _decode_subscription_body(std::string_view body);

// The same on at most `threads` threads; 0 lets the body's size and the usable CPUs decide.
// Every thread count gives the same text. `decoded`, when given, tells whether the text is
// the base64 decoding rather than the trimmed body.
std::string _decode_subscription_body(std::string_view body, std::size_t threads, bool* decoded = nullptr);

namespace detail {

// The same with the vector paths of the given level, or their scalar twins.
std::string _decode_subscription_body(std::string_view body, std::size_t threads, bool* decoded,
                                      simd::Level level);

}  // namespace detail

}  // namespace orvelvpn::profile
