// Window tests run on the offscreen platform, one QApplication per test program, set up as
// the program sets up its own.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/application_setup.hpp"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  orvelvpn::app::setup_application(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
