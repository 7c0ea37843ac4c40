#include "platform/account.hpp"

namespace orvelvpn::platform {

// No elevation prompt here that could change the user.
std::optional<AccountMismatch> account_mismatch() { return std::nullopt; }

}  // namespace orvelvpn::platform
