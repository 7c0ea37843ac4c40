// The access resolver's answer as the import and the access check read it. The input is the
// answer, then a NUL and the body of the subscription it may point at.
#include "common/error.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "profile/access.hpp"

using namespace orvelvpn;

namespace {
// Views into the fuzzer's own buffer, not copies, so they hold only while the current call runs.
// Each call sets both before it makes a request.
std::string_view g_answer;
std::string_view g_subscription;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initializer installs the handler once per process; later inputs only change the
  // globals it reads. A POST gets the answer, a request with another method the subscription body.
  static const bool served = (fuzz::serve([](const net::Request& request) {
                                return std::string(request.method == "POST" ? g_answer : g_subscription);
                              }),
                              true);
  (void)served;
  std::tie(g_answer, g_subscription) = fuzz::split_at_nul(fuzz::as_text(data, size));

  try {
    const profile::StoredProfile p = profile::import_input("KW-AB12-CD34");
    fuzz::check(!p.profiles.empty(), "an imported profile holds a tunnel");
    for (const std::string* field : {&p.cabinet_url, &p.public_code, &p.expires_at}) {
      fuzz::check(text::is_valid_utf8(*field), "the answer's texts are valid UTF-8");
    }
  } catch (const Error&) {
  }

  // Each half has its own try, so the access check runs on the same answer even when the import
  // threw.
  profile::StoredProfile stored;
  stored.public_code = "KW-AB12-CD34";
  try {
    const std::optional<Json> answer = profile::resolve_profile_access(stored);
    fuzz::check(answer && answer->is_object() && profile::access_member_set(*answer, "ok"),
                "an access check gives an object whose ok is set");
    for (const char* key : {"status", "expires_at", "cabinet_url", "public_code", "v2ray_url"}) {
      const std::string member = profile::access_member_text(*answer, key);
      // Compares two booleans: a set member must give some text and an unset one none, so a
      // mismatch either way fails.
      fuzz::check(member.empty() == !profile::access_member_set(*answer, key), "a set member has text");
    }
  } catch (const Error&) {
  }
  return 0;
}
