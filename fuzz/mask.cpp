// The masking of links and of the file texts an error report carries: after it no whole UUID
// is visible, in either letter case.
#include "fuzz_support.hpp"
#include "profile/links.hpp"
#include "report/masking.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const std::string link = profile::mask_link(text);
  fuzz::check(!fuzz::holds_uuid(link), "mask_link leaves no UUID visible");
  fuzz::check(link.size() == text.size(), "mask_link keeps the length");
  fuzz::check(!fuzz::holds_uuid(report::_masked_text(text)), "_masked_text leaves no UUID visible");
  return 0;
}
