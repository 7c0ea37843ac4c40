#pragma once

#include <cstddef>
#include <string>

#include "common/json_file.hpp"
#include "profile/records.hpp"

namespace orvelvpn::profile::detail {

// The outbound tag of a tunnel at `position` (from 0) of the selection.
std::string _tag_for(const VlessProfile& tunnel, std::size_t position);

// The vless outbound object of a tunnel.
Json _outbound(const VlessProfile& tunnel, const std::string& tag);

}  // namespace orvelvpn::profile::detail
