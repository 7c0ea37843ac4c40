#pragma once

// What reports must not carry, found in text. Free of Qt and of any report's shape.
#include <string>
#include <string_view>
#include <vector>

namespace orvelvpn::report {

// A file text for the report: links masked, and the values of "uuid", "public_key" and
// "short_id" members; backslashes read as slashes.
std::string _masked_text(const std::string& text);

namespace detail {

// What plain HTTP must not carry, as found in one text: every URL but its scheme
// ("scheme://***/***"), every host name, IPv4 and IPv6 address and the port after one
// ("***:***"), access codes, UUIDs in any spelling (with or without dashes, in braces, either
// case; the first eight digits stay, as in the logs), the computer's name and the user's name
// as a path component, that of `user_name` and any after "Users" or "home".
std::string _masked_for_plain_http(std::string_view text, std::string_view hostname,
                                   std::string_view user_name);

// The text with its JSON escapes and percent-encoding undone, as long as that changes it.
std::string _unescaped(std::string_view text);
// Every occurrence of each value (longest first) masked; of each number, where it stands alone.
void _mask_values(std::string& s, std::vector<std::string> values);
void _mask_numbers(std::string& s, const std::vector<std::string>& numbers);

}  // namespace detail

}  // namespace orvelvpn::report
