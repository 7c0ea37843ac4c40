// The threaded parse of a large subscription against parsing one link after the other: the
// same tunnels in the same order, or the same first failure. The input's lines are links
// set twice among enough good ones to make the list large, first in reverse order, so that
// the first failure is told apart from a later one; its first four bytes say where.
#include <algorithm>
#include <exception>
#include <vector>

#include "common/error.hpp"
#include "common/simd.hpp"
#include "fuzz_support.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"

using namespace orvelvpn;

namespace {

// Parsed in parts of 256, on two threads whatever the machine has: three parts, so one
// thread takes two and the middle part has a neighbour on each side. No more: a run's time
// goes into the threads' shared coverage counters.
constexpr std::size_t LIST_SIZE = 600;
constexpr std::size_t THREADS = 2;
const std::string_view GOOD_LINKS[] = {
    "vless://"
    "11111111-2222-3333-4444-555555555555@ws.fuzz.invalid:443?type=ws&security=tls&sni=ws.fuzz.invalid"
    "&host=ws.fuzz.invalid&path=%2Fws#WS",
    "vless://66666666-7777-8888-9999-000000000000@reality.fuzz.invalid:8443?type=tcp&security=reality"
    "&pbk=pubkey&sid=ab12&sni=reality.fuzz.invalid&flow=xtls-rprx-vision#REALITY",
    "vless://aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee@plain.fuzz.invalid:80?type=tcp&security=none#PLAIN",
};

struct Outcome {
  std::vector<profile::VlessProfile> tunnels;
  bool failed = false;
  std::string message;
  std::string kind;

  bool operator==(const Outcome&) const = default;
};

Outcome one_by_one(const std::vector<std::string_view>& links) {
  Outcome out;
  try {
    for (const auto link : links) {
      profile::VlessProfile p = profile::parse_vless_link(link);
      if (profile::detail::_is_supported_profile(p)) out.tunnels.push_back(std::move(p));
    }
  } catch (const Error& e) {
    return {{}, true, e.what(), e.kind()};
  }
  std::stable_sort(out.tunnels.begin(), out.tunnels.end(), [](const auto& a, const auto& b) {
    return profile::detail::_profile_priority(a) < profile::detail::_profile_priority(b);
  });
  return out;
}

Outcome threaded(const std::vector<std::string_view>& links, std::size_t threads = THREADS,
                 simd::Level level = simd::best()) {
  try {
    profile::detail::UsableTunnels usable = profile::detail::_usable_tunnels(links, threads, false, level);
    fuzz::check(usable.local_id == profile::detail::_local_id_for(usable.tunnels),
                "the local id read while parsing is that of the list");
    return {std::move(usable.tunnels), false, {}, {}};
  } catch (const Error& e) {
    return {{}, true, e.what(), e.kind()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t first = (std::size_t{data[0]} << 8 | data[1]) % LIST_SIZE;
  std::size_t second = (std::size_t{data[2]} << 8 | data[3]) % LIST_SIZE;
  if (first > second) std::swap(first, second);
  const std::vector<std::string_view> own =
      profile::detail::_extract_vless_links(fuzz::as_text(data + 4, size - 4));

  std::vector<std::string_view> links;
  std::size_t good = 0;
  auto fill_to = [&](std::size_t n) {
    while (links.size() < n) links.push_back(GOOD_LINKS[good++ % 3]);
  };
  fill_to(first);
  links.insert(links.end(), own.rbegin(), own.rend());
  fill_to(second);
  links.insert(links.end(), own.begin(), own.end());
  fill_to(LIST_SIZE);
  const Outcome expected = one_by_one(links);
  fuzz::check(threaded(links) == expected, "the threaded parse gives what one-by-one parsing gives");
  fuzz::check(threaded(links, 1, simd::Level::Scalar) == expected, "the scalar scans give the same");
  return 0;
}
