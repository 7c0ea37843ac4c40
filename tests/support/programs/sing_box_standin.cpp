// Plays sing-box for the tests: "run -c FILE" with FILE holding a JSON object, then does
// what ORVELVPN_STANDIN_SCRIPT says (see standin_script.hpp) and runs until ended.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "standin_script.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = standin::arguments(argc, argv);
  if (args.size() != 4 || args[1] != "run" || args[2] != "-c") {
    std::fprintf(stderr, "usage: sing-box run -c FILE\n");
    return 2;
  }
  std::ifstream in(standin::path(args[3]), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "FATAL cannot read %s\n", args[3].c_str());
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "FATAL decode config: %s is not a JSON object\n", args[3].c_str());
    return 1;
  }
  standin::run(standin::environment("ORVELVPN_STANDIN_SCRIPT").value_or(""));
  standin::run("hang");
}
