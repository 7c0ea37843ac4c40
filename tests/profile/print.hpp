#pragma once

#include <ostream>

#include "profile/records.hpp"

// Readable failure output for the records.
namespace orvelvpn::profile {

inline void PrintTo(const VlessProfile& p, std::ostream* os) {
  *os << "{" << p.name << " | " << p.uuid << " | " << p.server << " | " << p.port << " | " << p.security
      << " | " << p.transport << " | " << p.sni << " | " << p.public_key << " | " << p.short_id << " | "
      << p.ws_path << " | " << p.ws_host << " | " << p.flow << "}";
}

inline void PrintTo(const StoredProfile& s, std::ostream* os) {
  *os << "{" << s.local_id << " | " << s.source << " | " << s.cabinet_url << " | " << s.public_code << " | "
      << s.expires_at << " |";
  for (const auto& p : s.profiles) {
    *os << " ";
    PrintTo(p, os);
  }
  *os << "}";
}

}  // namespace orvelvpn::profile
