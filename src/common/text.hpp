#pragma once

#include <string>
#include <string_view>

// Text rules shared by the whole program. All text is UTF-8 in std::string.
namespace orvelvpn::text {

// Unicode White_Space plus the information separators U+001C..U+001F.
bool is_white_space(char32_t c);

// Removes white space (as above) from both ends.
std::string trim(std::string_view s);

// The part of s that trim() keeps, as raw bytes: trim(s) is utf8_lossy(trim_view(s)).
std::string_view trim_view(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD. Valid text
// handed over whole is returned without a copy.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::string&& bytes);

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8 (lossily) into code points, and back.
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view s);
std::string from_code_point(char32_t c);

// "%XX" with two hex digits stands for a byte; the bytes are read as UTF-8 with
// replacement; any other "%" and all other characters stay as they are.
std::string percent_decode(std::string_view s);

// Full Unicode case mapping with the root locale (SpecialCasing, final sigma).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// ASCII-only case mapping, for protocol words.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_hex_digit(char c);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

// Windows text: every line feed as CR LF. A CR LF already there stays one line end.
std::string to_crlf(std::string_view s);

}  // namespace orvelvpn::text
