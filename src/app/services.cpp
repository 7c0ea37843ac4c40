#include "app/services.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/app_log.hpp"
#include "app/ui_tasks.hpp"
#include "app/window_internal.hpp"
#include "build_config.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

namespace orvelvpn::app {
namespace {

class MessageBoxDialogs final : public Dialogs {
 public:
  void show(QWidget* parent, DialogKind kind, const std::string& title, const std::string& text) override {
    run(detail::_message_box(parent, kind, title, text));
  }

  bool ask(QWidget* parent, const std::string& title, const std::string& text) override {
    return run(detail::_message_box(parent, DialogKind::question, title, text)) == QMessageBox::Yes;
  }

  bool waiting() const override { return depth_ > 0; }

 private:
  int run(std::unique_ptr<QMessageBox> box) {
    // The box is its parent's child too: should the parent go first after all, the box goes
    // with it and is not deleted twice.
    QPointer<QMessageBox> guard(box.release());
    ++depth_;
    const int answer = guard->exec();
    --depth_;
    delete guard.data();
    return answer;
  }

  int depth_ = 0;
};

class SystemUrlOpener final : public UrlOpener {
 public:
  explicit SystemUrlOpener(UrlOpenFunction open) : open_(std::move(open)) {}
  bool open(const std::string& url) override {
    const platform::UrlOpenResult result = open_(url);
    // The URL stays out of the log: a cabinet link is personal.
    if (!result.fallback.empty()) {
      add_log("Оболочка рабочего стола недоступна (" + result.fallback +
              "): страница открыта с правами программы.");
    }
    return result.opened;
  }

 private:
  UrlOpenFunction open_;
};

class QtClock final : public Clock {
 public:
  void single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> task) override {
    QTimer::singleShot(delay, context, guarded(std::move(task)));
  }
};

}  // namespace

std::unique_ptr<QMessageBox> detail::_message_box(QWidget* parent, DialogKind kind, const std::string& title,
                                                  const std::string& text) {
  QMessageBox::Icon icon = QMessageBox::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (kind) {
    case DialogKind::information:
      break;
    case DialogKind::warning:
      icon = QMessageBox::Warning;
      break;
    case DialogKind::error:
      icon = QMessageBox::Critical;
      break;
    case DialogKind::question:
      icon = QMessageBox::Question;
      buttons = QMessageBox::Yes | QMessageBox::No;
      break;
  }
  auto box = std::make_unique<QMessageBox>(icon, QString::fromStdString(title), QString::fromStdString(text),
                                           buttons, parent);
  // A window does not inherit its parent's palette: without this a light box flashes up
  // over the dark window.
  if (parent) box->setPalette(parent->palette());
  // A stray Enter must not confirm what a question guards.
  if (kind == DialogKind::question) box->setDefaultButton(QMessageBox::No);
  // Qt's Russian texts keep a Latin "OK"; Russian Windows writes it in Cyrillic.
  if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->setText(QString::fromUtf8("ОК"));
  return box;
}

std::shared_ptr<Dialogs> message_box_dialogs() { return std::make_shared<MessageBoxDialogs>(); }
std::shared_ptr<UrlOpener> system_url_opener(UrlOpenFunction open) {
  return std::make_shared<SystemUrlOpener>(std::move(open));
}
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
