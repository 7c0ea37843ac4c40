#include "app/main.hpp"

#include <QApplication>
#include <exception>
#include <iostream>

#include "app/app_log.hpp"
#include "app/application_setup.hpp"
#include "app/orvelvpn_app.hpp"
#include "app/single_instance.hpp"
#include "app/window_probe.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::app {
namespace {

// A system proxy that cannot even be read cannot be repaired; the program runs without the
// repair rather than not at all.
void repair_system_proxy() noexcept {
  try {
    proxy::restore_previous_proxy();
  } catch (const std::exception& e) {
    std::cerr << "restore_previous_proxy: " << e.what() << std::endl;
  }
  try {
    proxy::clear_dead_orvelvpn_proxy();
  } catch (const std::exception& e) {
    std::cerr << "clear_dead_orvelvpn_proxy: " << e.what() << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Made first and held to the end: the children put in it end with this process.
  if (!platform::prepare_kill_with_parent()) {
    add_log(
        "Не удалось создать задание для дочерних процессов: после аварийного завершения sing-box "
        "останавливается при следующем запуске.");
  }
  platform::hold_running_marker();
  repair_system_proxy();

  QApplication application(argc, argv);
  setup_application(application);

  InstanceSocket socket = claim_single_instance();
  if (!socket) {
    const LostClaim lost = lost_claim(instance_port_holder());
    add_log(lost.log);
    if (!lost.message.empty())
      message_box_dialogs()->show(nullptr, DialogKind::warning, APP_TITLE, lost.message);
    return 0;
  }

  int rc = 0;
  std::exception_ptr escaped;
  // Kept beyond the window, so that the tunnel is stopped after the window is gone.
  std::shared_ptr<engine::SingBoxController> controller;
  try {
    auto* window = new OrvelVPNApp(std::move(socket));
    controller = window->controller();
    QObject::connect(window, &QObject::destroyed, &application, &QCoreApplication::quit);
    window->show();
    start_window_probe();
    rc = application.exec();
  } catch (...) {
    escaped = std::current_exception();
  }
  if (controller) {
    // Also when no tunnel is up: it kills orphaned sing-box processes too.
    try {
      controller->stop();
    } catch (const std::exception& e) {
      std::cerr << "stop: " << e.what() << std::endl;
    }
  }
  repair_system_proxy();
  if (escaped) std::rethrow_exception(escaped);
  return rc;
}

}  // namespace orvelvpn::app
