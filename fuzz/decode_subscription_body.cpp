// A downloaded subscription body: lenient base64, or else the text itself.
#include "common/simd.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "profile/access_internal.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::as_text(data, size));
  const std::string decoded = profile::_decode_subscription_body(body);
  fuzz::check(text::is_valid_utf8(decoded), "the decoded body is valid UTF-8");
  // Decoding never grows the text; only replacement characters for bad bytes (3 for 1) can.
  fuzz::check(decoded.size() <= 3 * body.size(), "the decoded body is no larger than its bytes allow");
  fuzz::check(profile::detail::_decode_subscription_body(body, 1, nullptr, simd::Level::Scalar) == decoded,
              "the scalar decoder gives what the vector one gives");
  return 0;
}
