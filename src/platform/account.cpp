#include "platform/account.hpp"

#include "common/text.hpp"

namespace orvelvpn::platform {
namespace {

struct AccountName {
  std::string domain;
  std::string user;
  bool dns_domain = false;
};

AccountName parse(std::string_view text) {
  AccountName name;
  if (const auto slash = text.find('\\'); slash != std::string_view::npos) {
    name.domain = text::to_lower(text.substr(0, slash));
    name.user = text::to_lower(text.substr(slash + 1));
  } else if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    // Splitting at the last "@" leaves any earlier one in the user name.
    name.user = text::to_lower(text.substr(0, at));
    name.domain = text::to_lower(text.substr(at + 1));
    name.dns_domain = true;
  } else {
    name.user = text::to_lower(text);
  }
  // A NetBIOS name has no dot; one with a dot is a DNS name however it was written.
  name.dns_domain = name.dns_domain || name.domain.find('.') != std::string::npos;
  return name;
}

}  // namespace

bool same_account(std::string_view a, std::string_view b) {
  const AccountName x = parse(a), y = parse(b);
  if (x.user != y.user) return false;
  if (x.domain.empty() || y.domain.empty() || x.dns_domain || y.dns_domain) return true;
  return x.domain == y.domain;
}

}  // namespace orvelvpn::platform
