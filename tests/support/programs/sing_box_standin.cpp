// Plays sing-box for the tests: "run -c FILE" with FILE holding a JSON object, then does
// what ORVELVPN_STANDIN_SCRIPT says (see standin_script.hpp) and runs until ended.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "standin_script.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    std::fprintf(stderr, "usage: sing-box run -c FILE\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "FATAL cannot read %s\n", argv[3]);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "FATAL decode config: %s is not a JSON object\n", argv[3]);
    return 1;
  }
  const char* script = std::getenv("ORVELVPN_STANDIN_SCRIPT");
  standin::run(script ? script : "");
  standin::run("hang");
}
