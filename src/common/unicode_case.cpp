// Full case mapping through ICU: SpecialCasing and the final-sigma rule need context, so a
// one-code-point-at-a-time mapping would be wrong.
#include <unicode/ustring.h>

#include <vector>

#include "common/text.hpp"

namespace orvelvpn::text {
namespace {

std::u16string to_utf16(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  std::u16string out(static_cast<size_t>(len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), len, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr,
                       &err);
  return out;
}

std::string from_utf16(const std::u16string& s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  std::string out(static_cast<size_t>(len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  return out;
}

template <typename Fn>
std::string map_case(std::string_view s, Fn fn) {
  const std::u16string src = to_utf16(s);
  if (src.empty()) return {};
  std::u16string dst(src.size() * 3 + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), static_cast<int32_t>(src.size()),
                   "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<size_t>(len), u'\0');
    err = U_ZERO_ERROR;
    len = fn(dst.data(), len, src.data(), static_cast<int32_t>(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  dst.resize(static_cast<size_t>(len));
  return from_utf16(dst);
}

}  // namespace

// Pure ASCII maps within ASCII under the root locale; most protocol text is ASCII, and the
// round trip through UTF-16 costs more than the rest of a link's parse.
static bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) { return all_ascii(s) ? ascii_lower(s) : map_case(s, u_strToLower); }
std::string to_upper(std::string_view s) { return all_ascii(s) ? ascii_upper(s) : map_case(s, u_strToUpper); }

}  // namespace orvelvpn::text
