#pragma once

#include <string>

namespace orvelvpn::test {

// Standard base64 with padding, as subscription servers send it.
std::string base64(const std::string& bytes);

}  // namespace orvelvpn::test
