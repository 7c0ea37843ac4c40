/*
 * Reads back what the window under test shows or writes: its log file, the text and colour of its
 * widgets, its traffic counters. The counter check drives the window's tick itself and reads the
 * labels through text_of.
 */
#include "window_fixture.hpp"

#include <QAbstractButton>
#include <regex>

#include "profile/data_files.hpp"

namespace orvelvpn::test {

std::string WindowTest::log_text() const {
  std::error_code ec;
  auto path = profile::LOG_DIR() / "orvelvpn-app.log";
  if (!std::filesystem::exists(path, ec)) return "";
  return read_file(path);
}

std::filesystem::path WindowTest::app_dir() const { return profile::APP_DIR(); }

std::string text_of(const QWidget* widget) {
  if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text().toStdString();
  return qobject_cast<const QAbstractButton*>(widget)->text().toStdString();
}

std::string colour_of(const QWidget* widget) {
  std::smatch m;
  const std::string css = widget->styleSheet().toStdString();
  // The character before "color:" must not be a hyphen, so "background-color: #101418" is passed
  // over and the text colour is found.
  return std::regex_search(css, m, std::regex(R"([^-]color: (#[0-9a-f]{6}))")) ? m[1].str() : "";
}

bool counters_grow(app::OrvelVPNApp& window) {
  return QTest::qWaitFor(
      [&] {
        WindowTestAccess::tick(window);
        return text_of(child<QLabel>(window, "sent_value")) != "0 Б" &&
               text_of(child<QLabel>(window, "recv_value")) != "0 Б";
      },
      5000);
}

}  // namespace orvelvpn::test
