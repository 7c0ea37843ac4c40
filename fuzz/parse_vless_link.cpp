// One pasted or downloaded vless:// link.
#include "common/error.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const profile::VlessProfile p = profile::parse_vless_link(fuzz::as_text(data, size));
    for (const std::string* field : {&p.name, &p.uuid, &p.server, &p.security, &p.transport, &p.sni,
                                     &p.public_key, &p.short_id, &p.ws_path, &p.ws_host, &p.flow}) {
      fuzz::check(text::is_valid_utf8(*field), "every field of a parsed link is valid UTF-8");
    }
    fuzz::check(!p.server.empty() && !p.uuid.empty(), "a parsed link names its server and UUID");
    fuzz::check(!p.kind().empty(), "a parsed link has a kind");
    const int priority = profile::detail::_profile_priority(p);
    fuzz::check(priority >= 0 && priority <= 2, "the priority is 0, 1 or 2");
  } catch (const Error&) {
  }
  return 0;
}
