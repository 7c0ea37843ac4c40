#include "app/services.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/ui_tasks.hpp"
#include "build_config.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

namespace orvelvpn::app {
namespace {

class MessageBoxDialogs final : public Dialogs {
 public:
  void show(DialogKind kind, const std::string& title, const std::string& text) override {
    QWidget* parent = QApplication::activeWindow();
    const QString t = QString::fromStdString(title);
    const QString m = QString::fromStdString(text);
    switch (kind) {
      case DialogKind::information:
        QMessageBox::information(parent, t, m);
        break;
      case DialogKind::warning:
        QMessageBox::warning(parent, t, m);
        break;
      case DialogKind::error:
        QMessageBox::critical(parent, t, m);
        break;
    }
  }

  bool ask(const std::string& title, const std::string& text) override {
    return QMessageBox::question(QApplication::activeWindow(), QString::fromStdString(title),
                                 QString::fromStdString(text)) == QMessageBox::Yes;
  }
};

class SystemUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override { return platform::open_url(url); }
};

class QtClock final : public Clock {
 public:
  void single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> task) override {
    QTimer::singleShot(delay, context, guarded(std::move(task)));
  }
};

}  // namespace

std::shared_ptr<Dialogs> message_box_dialogs() { return std::make_shared<MessageBoxDialogs>(); }
std::shared_ptr<UrlOpener> system_url_opener() { return std::make_shared<SystemUrlOpener>(); }
std::shared_ptr<Clock> qt_clock() { return std::make_shared<QtClock>(); }

bool AppServices::default_installed_build() { return build::INSTALLED_BUILD; }

std::filesystem::path AppServices::default_base_dir() { return engine::app_base_dir(); }

engine::ControllerOptions AppServices::default_controller_options() {
  engine::ControllerOptions options;
  const std::string host = build::DEMO_HEALTH_HOST;
  if (!host.empty()) {
    options.default_health_urls.clear();
    for (int i = 1; i <= 3; ++i)
      options.default_health_urls.push_back("https://" + host + "/health/" + std::to_string(i));
    options.russia_health_urls = options.default_health_urls;
  }
  return options;
}

}  // namespace orvelvpn::app
