// The link picker over a pasted text or a decoded subscription, against a plain reading of
// its rule: the lines (split at CR and LF), trimmed, that begin with "vless://".
#include <vector>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "profile/links_internal.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string_view> links = profile::detail::_extract_vless_links(text);

  std::vector<std::string_view> expected;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    const std::string_view line = text::trim_view(text.substr(start, i - start));
    if (line.starts_with("vless://")) expected.push_back(line);
    start = i + 1;
  }
  fuzz::check(links.size() == expected.size(), "as many links as lines that begin with vless://");
  for (std::size_t k = 0; k < links.size(); ++k) {
    fuzz::check(links[k].data() == expected[k].data() && links[k].size() == expected[k].size(),
                "each link is the trimmed line, a view into the text");
  }
  return 0;
}
