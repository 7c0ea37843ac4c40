// Whether the program's account is the session's: the name comparison, and the real
// question, which has one answer on this machine (and under Wine).
#include "platform/account.hpp"

#include <gtest/gtest.h>

namespace orvelvpn::platform {
namespace {

TEST(Account, SameAccountComparesUsersIgnoringCaseAndNetbiosDomains) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"PC\\ivan", "PC\\ivan", true},
      {"pc\\IVAN", "PC\\Ivan", true},
      {"PC\\Иван", "pc\\иВАН", true},  // not ASCII: Windows names are Unicode
      {"PC\\ivan", "PC\\admin", false},
      {"PC\\admin", "CORP\\admin", false},  // a local and a domain account of one name
      {"ivan", "PC\\Ivan", true},           // no domain given: the user name decides
      {"PC\\ivan", "ivan", true},
      {"ivan@corp.example", "CORP\\ivan", true},  // DNS and NetBIOS forms of one domain
      {"CORP.EXAMPLE\\ivan", "CORP\\ivan", true},
      {"ivan@corp.example", "CORP\\admin", false},
      {"PC\\", "PC\\ivan", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_account(c.a, c.b), c.same);
    EXPECT_EQ(same_account(c.b, c.a), c.same);
  }
}

// The tests run as the user of their own session.
TEST(Account, TheTestsRunUnderTheSessionsOwnAccount) {
  const auto mismatch = account_mismatch();
  EXPECT_FALSE(mismatch.has_value()) << mismatch->process_account << " | " << mismatch->session_account;
}

}  // namespace
}  // namespace orvelvpn::platform
