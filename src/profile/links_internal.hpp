#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/simd.hpp"
#include "profile/records.hpp"

// Link and tunnel helpers private to the profile module (the import and the loader use them).
namespace orvelvpn::profile {

// The kept links of some links, read in order; the link reader (links.cpp) holds their
// fields until they are filled into records.
class LinkPart {
 public:
  LinkPart();
  ~LinkPart();
  LinkPart(LinkPart&&) noexcept;
  LinkPart& operator=(LinkPart&&) noexcept;

  // Reads links [begin, end), keeping the supported ones; throws orvelvpn::Error at the first
  // bad link. valid_utf8 and level: as for _supported_tunnels.
  void read(const std::string_view* begin, const std::string_view* end, bool valid_utf8, simd::Level level);
  // How many links were kept, and how many of them have priority 0.
  std::size_t kept() const;
  std::size_t first() const;
  // Fills the kept links' records into `tunnels`: those of priority 0 from first_at on, the
  // others from second_at on; then lets go of the links.
  void fill_into(std::vector<VlessProfile>& tunnels, std::size_t first_at, std::size_t second_at);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvelvpn::profile

namespace orvelvpn::profile::detail {

// Transparent, so keys are looked up without building a string.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// The trimmed lines of a text (split at runs of CR and LF) that begin with "vless://", as
// views into the text. They are raw bytes: parse_vless_link reads them as UTF-8 with
// replacement.
std::vector<std::string_view> _extract_vless_links(std::string_view text);

// The same on at most `threads` threads; 0 lets the text's size and the usable CPUs decide.
// level: the vector scans of that level, or their twins.
std::vector<std::string_view> _extract_vless_links(std::string_view text, std::size_t threads,
                                                   simd::Level level = simd::best());

// The next link of the text from pos on, by the rule above, or an empty view when there is
// none; pos moves past it. Linear in the text, whatever its line ends.
std::string_view _next_vless_link(std::string_view text, std::size_t& pos, simd::Level level = simd::best());

// The length in bytes of the white-space character at s[i] when it lies above U+007F, or 0
// (for any other character, and for invalid UTF-8).
std::size_t _white_space_length(std::string_view s, std::size_t i);

// Splits at "&", decodes "+" and percent escapes in keys and values; the last value of a
// repeated key wins. The query is made valid UTF-8 first, as a link's whole text is.
QueryMap _parse_qs(std::string_view query);

// The one flow a tunnel may ask for; REALITY servers mostly require it.
inline constexpr std::string_view VISION_FLOW = "xtls-rprx-vision";

// TLS over WebSocket, or REALITY over TCP with both its key and short id and no flow but
// Vision.
bool _is_supported_profile(const VlessProfile& profile);

// 0 for TLS over WebSocket, 1 for REALITY, 2 for anything else; tunnels are kept in
// ascending priority by a stable sort.
int _profile_priority(const VlessProfile& profile);

// parse_vless_link with the vector scans of the given level, or their scalar twins.
VlessProfile _parse_vless_link(std::string_view link, simd::Level level);

// The links parsed, the supported tunnels kept in ascending priority in the order they came.
// A link that does not parse fails the whole list.
// threads: how many may parse; 0 lets the list's size and the usable CPUs decide.
// valid_utf8: the links are views into a text known to be valid UTF-8, so none of them
// needs checking again. level: as for _parse_vless_link.
std::vector<VlessProfile> _supported_tunnels(const std::vector<std::string_view>& links,
                                             std::size_t threads = 0, bool valid_utf8 = false,
                                             simd::Level level = simd::best());

// The same with the local id of the list (_local_id_for).
struct UsableTunnels {
  std::vector<VlessProfile> tunnels;
  std::string local_id;
};
UsableTunnels _usable_tunnels(const std::vector<std::string_view>& links, std::size_t threads = 0,
                              bool valid_utf8 = false, simd::Level level = simd::best());

// Threads that pay off for work of the given size, when each needs at least per_thread of
// it: never more than the CPUs the process may use, nor than most.
std::size_t _threads_for(std::size_t work, std::size_t per_thread, std::size_t most);

// First 8 lower-case hex digits of SHA-256 over the uuids joined by line feeds.
std::string _local_id_for(const std::vector<VlessProfile>& profiles);

}  // namespace orvelvpn::profile::detail
