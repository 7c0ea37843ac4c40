// Case mapping through the Windows API, for builds without ICU (the MinGW cross build).
// LCMapStringEx maps one UTF-16 unit to one: unlike ICU it applies none of SpecialCasing's
// one-to-many mappings ("ß" stays "ß" in upper case, "İ" lowers to plain "i") and no
// final-sigma rule ("Σ" always lowers to "σ"). The program lower-cases host names, protocol
// words and tunnel names, where those cases do not arise; the release build uses ICU.
#include <windows.h>

#include "common/text.hpp"

namespace orvelvpn::text {
namespace {

std::wstring to_utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string from_utf16(std::wstring_view s) {
  if (s.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string map_case(std::string_view s, DWORD flags) {
  const std::wstring src = to_utf16(utf8_lossy(s));
  if (src.empty()) return {};
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags | LCMAP_LINGUISTIC_CASING, src.data(),
                              static_cast<int>(src.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return utf8_lossy(s);
  std::wstring dst(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flags | LCMAP_LINGUISTIC_CASING, src.data(),
                static_cast<int>(src.size()), dst.data(), n, nullptr, nullptr, 0);
  return from_utf16(dst);
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, LCMAP_LOWERCASE); }
std::string to_upper(std::string_view s) { return map_case(s, LCMAP_UPPERCASE); }

}  // namespace orvelvpn::text
