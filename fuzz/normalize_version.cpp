// Version numbers from a manifest, and their order. The input is up to three versions
// separated by NUL: the order must be total (antisymmetric, transitive).
#include <compare>

#include "fuzz_support.hpp"
#include "updater/update.hpp"

using namespace orvelvpn;
using updater::normalize_version;
using updater::VersionNumber;

namespace {

// Puts the pieces back together with dots: {"1", "0", "59"} becomes "1.0.59".
std::string joined(const VersionNumber& v) {
  std::string out;
  for (const auto& part : v.parts) out += (out.empty() ? "" : ".") + part;
  return out;
}

void check_normal(const VersionNumber& v) {
  fuzz::check(!v.parts.empty(), "a version has a piece");
  for (const auto& part : v.parts) {
    // The pieces stay text, so a long run of digits can't overflow a number. The test for an empty
    // piece also guards part[0] below, since a failed check aborts.
    fuzz::check(!part.empty() && part.find_first_not_of("0123456789") == std::string::npos,
                "a piece is decimal digits");
    fuzz::check(part == "0" || part[0] != '0', "a piece has no leading zero");
  }
  fuzz::check(normalize_version(joined(v)) == v, "a normal version reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // "1.2", NUL, "1.3" gives a and b, with an empty third text. Missing versions are still
  // normalized and must pass check_normal like the others; a further NUL stays inside the third.
  auto [first, rest] = fuzz::split_at_nul(fuzz::as_text(data, size));
  auto [second, third] = fuzz::split_at_nul(rest);
  const VersionNumber a = normalize_version(first);
  const VersionNumber b = normalize_version(second);
  const VersionNumber c = normalize_version(third);
  for (const auto* v : {&a, &b, &c}) check_normal(*v);

  const std::strong_ordering ab = a <=> b;
  const std::strong_ordering reversed = ab < 0   ? std::strong_ordering::greater
                                        : ab > 0 ? std::strong_ordering::less
                                                 : std::strong_ordering::equal;
  fuzz::check((b <=> a) == reversed, "the order is antisymmetric");
  // Ties <=> to ==, so two versions can't rank as equal while differing in their pieces.
  fuzz::check((ab == 0) == (a == b), "equal in order means equal");
  fuzz::check((a <=> a) == 0, "the order is reflexive");
  // Tested only when the input happens to be in ascending order; other orders pass without a
  // check.
  if (a <= b && b <= c) fuzz::check(a <= c, "the order is transitive");
  if (a < b && b < c) fuzz::check(a < c, "the strict order is transitive");
  return 0;
}
