#include "window_fixture.hpp"

#include "profile/data_files.hpp"

namespace orvelvpn::test {

std::string WindowTest::log_text() const {
  std::error_code ec;
  auto path = profile::LOG_DIR() / "orvelvpn-app.log";
  if (!std::filesystem::exists(path, ec)) return "";
  return read_file(path);
}

std::filesystem::path WindowTest::app_dir() const { return profile::APP_DIR(); }

}  // namespace orvelvpn::test
