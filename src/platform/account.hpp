#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvelvpn::platform {

// The program runs under another account than the one logged on to its session: a standard
// user typed an administrator's name and password at the elevation prompt. Names are
// "DOMAIN\user", or "user" where the system gives no domain.
struct AccountMismatch {
  std::string process_account;  // whose token the program has, and whose profile it uses
  std::string session_account;  // who sits at the screen
};

// Nothing when the two are the same account or either cannot be read; on POSIX always
// nothing.
std::optional<AccountMismatch> account_mismatch();

// Whether two names ("DOMAIN\user", "user@domain" or "user") name the same account. User
// names are compared ignoring case; domains too, when both are given as NetBIOS names
// (a DNS domain and a NetBIOS one can name the same domain, so those are not compared).
bool same_account(std::string_view a, std::string_view b);

}  // namespace orvelvpn::platform
