#pragma once

#include <string_view>

#include "common/simd.hpp"

// Text helpers private to the common module, declared here so tests can reach them.
namespace orvelvpn::text::detail {

// is_valid_utf8 with the vector path of the given level, or its scalar twin.
bool _is_valid_utf8(std::string_view bytes, simd::Level level);

}  // namespace orvelvpn::text::detail
