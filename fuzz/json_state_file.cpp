// The state-file reader: what it accepts, the writer's layout must give back unchanged.
#include "common/error.hpp"
#include "common/json_file.hpp"
#include "fuzz_support.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json doc;
  try {
    doc = json_file::parse_strict(fuzz::as_text(data, size));
  } catch (const Error&) {
    return 0;
  }
  const std::string written = json_file::dump_document(doc);
  fuzz::check(json_file::parse_strict(written) == doc, "a written document reads back unchanged");
  fuzz::check(json_file::dump_document(json_file::parse_strict(written)) == written, "the layout is stable");
  return 0;
}
