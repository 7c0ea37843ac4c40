// Window tests run on the offscreen platform, one QApplication per test program, set up as
// the program sets up its own.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/application_setup.hpp"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef _WIN32
  // There the offscreen platform reads the fonts of one directory: the test build's copy of
  // Debian's faces under Wine, else the system's own.
  if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR")) {
#ifdef ORVELVPN_TEST_FONTS_DIR
    qputenv("QT_QPA_FONTDIR", ORVELVPN_TEST_FONTS_DIR);
#else
    qputenv("QT_QPA_FONTDIR", qgetenv("WINDIR") + "\\Fonts");
#endif
  }
#endif
  QApplication application(argc, argv);
  orvelvpn::app::setup_application(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
