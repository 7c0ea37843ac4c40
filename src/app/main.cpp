#include "app/main.hpp"

#include <QApplication>

namespace orvelvpn::app {
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  return 0;
}
}  // namespace orvelvpn::app
