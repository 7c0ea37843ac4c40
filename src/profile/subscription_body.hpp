#pragma once

#include <string>
#include <string_view>

// Reading a downloaded subscription body; no network, so it builds without the HTTP client.
namespace orvelvpn::profile {

// A subscription body as text: lenient base64 when it decodes, else the trimmed body.
std::string _decode_subscription_body(std::string_view body);

}  // namespace orvelvpn::profile
