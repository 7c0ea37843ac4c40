/*
 * Reads what the window tests check and waits for the window's background work. The waiting builds
 * up in layers: running_workers derives a count from the holders of the window's poster,
 * workers_posted polls that count without running UI events, and workers_settled then lets the
 * event loop deliver what was posted. Call these from the UI thread, since the last step depends
 * on its queue.
 */
#include "window_fixture.hpp"

#include <QAbstractButton>
#include <QMetaObject>
#include <chrono>
#include <memory>
#include <thread>

#include "profile/data_files.hpp"

namespace orvelvpn::test {

std::string WindowTest::log_text() const {
  std::error_code ec;
  auto path = profile::LOG_DIR() / "orvelvpn-app.log";
  // A log not written yet reads as empty text; the error_code overload keeps a failed lookup from
  // throwing.
  if (!std::filesystem::exists(path, ec)) return "";
  return read_file(path);
}

std::filesystem::path WindowTest::app_dir() const { return profile::APP_DIR(); }

void quick_local_controller(engine::ControllerOptions& controller, std::vector<std::string> probes) {
  using namespace std::chrono_literals;
  controller.settle_wait = 0ms;
  controller.early_exit_wait = 50ms;
  controller.tun_wait = 50ms;
  controller.terminate_wait = 2s;
  controller.kill_wait = 2s;
  controller.default_health_urls = std::move(probes);
  // Copies from the member, because probes has already been moved from.
  controller.russia_health_urls = controller.default_health_urls;
  controller.health_timeout = 2s;
}

std::string text_of(const QWidget* widget) {
  if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text().toStdString();
  // The widget must be a button here, as the cast result is used unchecked.
  return qobject_cast<const QAbstractButton*>(widget)->text().toStdString();
}

std::string colour_of(const QWidget* widget) {
  // The window's style sheet sets the text colour in the widget's palette when it polishes it.
  widget->ensurePolished();
  return widget->palette().color(widget->foregroundRole()).name().toStdString();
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

long running_workers(const app::OrvelVPNApp& window) {
  // With 3 holders, 1 of them the window's own, 2 workers are running.
  return WindowTestAccess::poster_holders(window) - WindowTestAccess::own_poster_holders(window);
}

bool workers_posted(const app::OrvelVPNApp& window, long left) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running_workers(window) > left) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool workers_settled(app::OrvelVPNApp& window, long left) {
  // A posted outcome may itself start a worker, so one pass isn't enough.
  for (int round = 0; round < 20; ++round) {
    if (!workers_posted(window, left)) return false;
    // Queued events of one receiver run in order: the posts came before this.
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        &window, [ran] { *ran = true; }, Qt::QueuedConnection);
    if (!QTest::qWaitFor([&] { return *ran; }, 10000)) return false;
    if (running_workers(window) <= left) return true;
  }
  return false;
}

}  // namespace orvelvpn::test
