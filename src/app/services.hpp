#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/controller.hpp"
#include "platform/account.hpp"
#include "platform/system.hpp"
#include "profile/access.hpp"
#include "report/error_report.hpp"
#include "updater/apply_script.hpp"
#include "updater/update.hpp"

class QWidget;

namespace orvelvpn::app {

using report::ReportContext;
using report::ReportError;

// question: the yes/no boxes of Dialogs::ask.
enum class DialogKind { information, warning, error, question };

// Modal message boxes. Window tests replace it: a real box would wait for a click forever
// on the offscreen platform. parent is the main window: the box opens over it and takes
// its palette, also when a background check raises it while the window is not active.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a modal box and returns once the user has closed it.
  virtual void show(QWidget* parent, DialogKind kind, const std::string& title, const std::string& text) = 0;
  // A yes/no question; true for yes.
  virtual bool ask(QWidget* parent, const std::string& title, const std::string& text) = 0;
  // True while a box waits in an event loop of its own, with its caller below it on the stack.
  virtual bool waiting() const { return false; }
};

// Opening a page with the system's default handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the system reports a failure.
  virtual bool open(const std::string& url) = 0;
};

// One-shot timers of the UI thread. Window tests replace it to see what is armed and to
// fire the long timers (the hourly update check, the five-minute access check) at once.
class Clock {
 public:
  virtual ~Clock() = default;
  // Runs task on the context's thread after delay, unless the context is gone by then.
  virtual void single_shot(QObject* context, std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Hands a URL to the system (platform::open_url, or a test's stand-in).
using UrlOpenFunction = std::function<platform::UrlOpenResult(const std::string& url)>;

std::shared_ptr<Dialogs> message_box_dialogs();
// Logs when the page could not go through the desktop shell.
std::shared_ptr<UrlOpener> system_url_opener(UrlOpenFunction open = platform::open_url);
std::shared_ptr<Clock> qt_clock();

// What the window uses from the outside world. The defaults are the program's own.
struct AppServices {
  std::shared_ptr<Dialogs> dialogs = message_box_dialogs();
  std::shared_ptr<UrlOpener> url_opener = system_url_opener();
  std::shared_ptr<Clock> clock = qt_clock();
  // The packaged program, as opposed to a development build (build option
  // ORVELVPN_INSTALLED_BUILD); only it kills leftover processes and checks for updates.
  bool installed_build = default_installed_build();
  // Where the program's files lie (sing-box, the pictures): engine::app_base_dir().
  std::filesystem::path base_dir = default_base_dir();
  // The tunnel controller's waits and probes; its base directory is base_dir when unset.
  engine::ControllerOptions controller = default_controller_options();
  // The access service's resolver and trust, for the import and the refresh.
  profile::AccessOptions access{};
  // Where error reports go, in order.
  std::vector<std::string> report_endpoints = report::default_report_endpoints();
  // The manifest, the service's own hosts, the trust and the temporary directory of the
  // update check and download; whether checks run at all is installed_build above. The
  // apply script goes to the same temporary directory and replaces base_dir.
  updater::UpdateOptions update{};
  // Whether the program runs under another account than the session's (an administrator's
  // password typed at the elevation prompt).
  std::function<std::optional<platform::AccountMismatch>()> account_mismatch = platform::account_mismatch;
  // Starts the apply script's PowerShell; empty: the system's own.
  updater::DetachedStarter start_detached{};

  static bool default_installed_build();
  static std::filesystem::path default_base_dir();
  // The product's probes, or those of the demo service when the build names one
  // (ORVELVPN_DEMO_HEALTH_HOST), so a demo run reaches no public host.
  static engine::ControllerOptions default_controller_options();
};

}  // namespace orvelvpn::app
