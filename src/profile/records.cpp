/*
 * Derives a tunnel's display kind and, from the kinds of a stored access, its label; nothing is
 * cached, so both follow the fields.
 */
#include "profile/records.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace orvelvpn::profile {

std::string VlessProfile::kind() const {
  // Tested before transport, so REALITY over ws stays "REALITY".
  if (security == "reality") return "REALITY";
  if (transport == "ws") return "WSS";
  if (security.empty()) return "VLESS";
  return text::to_upper(security);
}

std::string StoredProfile::label() const {
  std::vector<std::string> kinds;
  for (const auto& p : profiles) {
    auto k = p.kind();
    // Kinds WSS, REALITY, WSS give "WSS / REALITY".
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(std::move(k));
  }
  std::string out;
  for (const auto& k : kinds) {
    if (!out.empty()) out += " / ";
    out += k;
  }
  return out;
}

}  // namespace orvelvpn::profile
