#pragma once

#include <string>
#include <string_view>

#include "profile/records.hpp"

namespace orvelvpn::profile {

// Parses one vless:// link into a tunnel. Throws orvelvpn::Error ("ValueError") with a
// Russian message when the link is not a vless:// link, cannot be split, has a bad port,
// or names no server or UUID. Unsupported combinations parse without error.
VlessProfile parse_vless_link(std::string_view link);

// Keeps the first group of every UUID-like stretch and masks the rest, so stored and
// reported text never carries a whole user id.
std::string mask_link(std::string_view text);

}  // namespace orvelvpn::profile
