// The Windows program's journey end to end: the packaged OrvelVPN.exe runs under Wine on a
// virtual display against the demo access service on loopback, and real clicks and keys
// (xdotool) take it through import, connection, counters, disconnection, reset and the
// self-update. The exe must be a demo build of the package with the window probe
// (ORVELVPN_WINDOW_PROBE): the probe tells where each widget is and what it shows.
//
//   windows_journey --app-zip ZIP --update-zip ZIP --standin EXE --port PORT --work DIR
//                   [--screenshots DIR]
//
// The demo exe is built for the service, its health probes and reports on
// https://localhost:PORT; DIR is emptied, except for the Wine prefix in
// DIR/wineprefix, which is kept for the next run. With --screenshots the import and the
// connected screens are captured as screenshot-windows-*.png.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/constants.hpp"
#include "common/sha256.hpp"
#include "demo_service.hpp"
#include "support/test_ca.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void step(const std::string& text) { std::cout << "[journey] " << text << std::endl; }

// --- child processes ---

class Env {
 public:
  Env() {
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars_[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  void unset(const std::string& name) { vars_.erase(name); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Starts args with env; out_fd, when given, becomes the child's descriptor 3.
pid_t spawn(const std::vector<std::string>& args, const Env& env, int fd3 = -1, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto entries = env.entries();
  std::vector<char*> envp;
  for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Failure("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_tool(const std::vector<std::string>& args, const Env& env) {
  const int rc = wait_exit(spawn(args, env, -1, true));
  if (rc != 0)
    throw Failure(args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed: " + std::to_string(rc));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string windows_path(const fs::path& p) {
  std::string out = "Z:" + fs::absolute(p).lexically_normal().string();
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Wine processes of our prefix whose image is exe (case ignored): the first argument after
// the Wine loader, which Wine sets to the program's Windows path. A cmd.exe whose command
// names exe does not count.
std::vector<pid_t> wine_processes(const std::string& prefix, const std::string& exe) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(exe);
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream args(read_file(entry.path() / "cmdline"));
    std::string image;
    while (std::getline(args, image, '\0')) {
      const std::string base = lower(fs::path(image).filename().string());
      if (base != "wine" && base != "wine64" && base != "wine-preloader" && base != "wine64-preloader") break;
    }
    image = lower(image);
    const bool match =
        image == wanted ||
        (image.size() > wanted.size() && image.ends_with(wanted) &&
         (image[image.size() - wanted.size() - 1] == '\\' || image[image.size() - wanted.size() - 1] == '/'));
    if (!match) continue;
    const std::string environ_text = read_file(entry.path() / "environ");
    if (environ_text.find(std::string("WINEPREFIX=") + prefix + '\0') == std::string::npos) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// --- the window as the probe shows it ---

struct Widget {
  std::string cls, text, name;
  bool enabled = false;
  int x = 0, y = 0, w = 0, h = 0;
};

struct Window {
  std::string cls, title;
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<Widget> widgets;

  const Widget* find(const std::string& cls_name, const std::string& text) const {
    for (const auto& w : widgets)
      if (w.cls == cls_name && w.text == text) return &w;
    return nullptr;
  }
  const Widget* find_prefix(const std::string& cls_name, const std::string& prefix) const {
    for (const auto& w : widgets)
      if (w.cls == cls_name && w.text.rfind(prefix, 0) == 0) return &w;
    return nullptr;
  }
  const Widget* first(const std::string& cls_name) const {
    for (const auto& w : widgets)
      if (w.cls == cls_name) return &w;
    return nullptr;
  }
  bool shows(const std::string& fragment) const {
    for (const auto& w : widgets)
      if (w.text.find(fragment) != std::string::npos) return true;
    return false;
  }
  // The value label of a counter row: the second label after its caption.
  std::string value_after(const std::string& caption) const {
    for (std::size_t i = 0; i < widgets.size(); ++i) {
      if (widgets[i].cls != "QLabel" || widgets[i].text != caption) continue;
      int labels = 0;
      for (std::size_t j = i + 1; j < widgets.size(); ++j)
        if (widgets[j].cls == "QLabel" && ++labels == 2) return widgets[j].text;
    }
    return {};
  }
};

class Probe {
 public:
  explicit Probe(fs::path file) : file_(std::move(file)) {}
  const fs::path& file() const { return file_; }

  std::vector<Window> windows() const {
    std::vector<Window> out;
    Json state;
    try {
      state = Json::parse(read_file(file_));
    } catch (const std::exception&) {
      return out;
    }
    for (const auto& w : state.value("windows", Json::array())) {
      Window window{w.value("class", ""),
                    w.value("title", ""),
                    w.value("x", 0),
                    w.value("y", 0),
                    w.value("w", 0),
                    w.value("h", 0),
                    {}};
      for (const auto& c : w.value("widgets", Json::array()))
        window.widgets.push_back(Widget{c.value("class", ""), c.value("text", ""), c.value("name", ""),
                                        c.value("enabled", false), c.value("x", 0), c.value("y", 0),
                                        c.value("w", 0), c.value("h", 0)});
      out.push_back(std::move(window));
    }
    return out;
  }

  std::optional<Window> window(const std::string& cls) const {
    for (auto& w : windows())
      if (w.cls == cls) return w;
    return std::nullopt;
  }
  // The program's window: the top-level that is not a message box.
  std::optional<Window> main_window() const {
    for (auto& w : windows())
      if (w.cls != "QMessageBox" && w.title == "Orvel VPN") return w;
    return std::nullopt;
  }
  std::optional<Window> message_box() const { return window("QMessageBox"); }

  // What the window shows, for a failure's message.
  std::string describe() const {
    std::string out;
    for (const auto& w : windows()) {
      out += "\n  " + w.cls + " \"" + w.title + "\":";
      for (const auto& c : w.widgets)
        if (!c.text.empty()) out += " [" + c.text + "]";
    }
    return out.empty() ? "\n  (no window)" : out;
  }

  // Waits until what returns a value; fails with what the window shows otherwise.
  template <typename T>
  T until(const std::string& what, std::chrono::milliseconds limit,
          const std::function<std::optional<T>(const Window&)>& check) const {
    std::optional<T> result;
    const bool ok = wait_for(
        [&] {
          if (const auto w = main_window()) result = check(*w);
          return result.has_value();
        },
        limit);
    if (!ok) throw Failure("timed out waiting for " + what + "; the window shows:" + describe());
    return *result;
  }

  // An enabled widget, once its place has held still for a moment: a screen or bar that has
  // just been shown may still be laid out, and a click must land where the widget stays.
  Widget until_widget(const std::string& what, const std::string& cls, const std::string& text,
                      std::chrono::milliseconds limit) const {
    std::optional<Widget> last;
    auto since = Clock::now();
    return until<Widget>(what, limit, [&](const Window& w) -> std::optional<Widget> {
      const Widget* found = w.find(cls, text);
      if (!found || !found->enabled) {
        last.reset();
        return std::nullopt;
      }
      if (!last || last->x != found->x || last->y != found->y || last->w != found->w || last->h != found->h) {
        last = *found;
        since = Clock::now();
        return std::nullopt;
      }
      if (Clock::now() - since < 400ms) return std::nullopt;
      return *found;
    });
  }

  // A message box that shows fragment, once it has been laid out.
  Window until_box(const std::string& fragment, std::chrono::milliseconds limit) const {
    std::optional<Window> box;
    std::optional<Widget> last;
    auto since = Clock::now();
    const bool ok = wait_for(
        [&] {
          box = message_box();
          const Widget* button = box && box->shows(fragment) ? box->first("QPushButton") : nullptr;
          if (!button) return false;
          // Placed over the window only once shown: wait until the button holds still.
          if (!last || last->x != button->x || last->y != button->y) {
            last = *button;
            since = Clock::now();
            return false;
          }
          return Clock::now() - since >= 400ms;
        },
        limit);
    if (!ok)
      throw Failure("timed out waiting for a box with \"" + fragment + "\"; the window shows:" + describe());
    return *box;
  }

 private:
  fs::path file_;
};

// --- the journey ---

struct Options {
  fs::path app_zip, update_zip, standin, work, screenshots;
  int port = 0;
};

class Journey {
 public:
  explicit Journey(Options o) : o_(std::move(o)) {}
  ~Journey() { shut_down(); }

  void run() {
    prepare_files();
    start_display();
    prepare_prefix();

    const std::string standin_script = [] {
      std::string s;
      for (int i = 0; i < 400; ++i) s += "io:100000;sleep:250;";
      return s + "hang";
    }();
    env_.set("ORVELVPN_STANDIN_SCRIPT", standin_script);

    install_tunnel_service();
    refuses_a_foreign_ca();

    step("first start: the import screen");
    Probe first(o_.work / "probe-1.json");
    start_app(first);
    const Widget import_button =
        first.until_widget("the import screen", "QPushButton", "Сохранить доступ", 180s);
    capture(first, "screenshot-windows-import.png");
    // The packaged avatar.png beside the exe: the header's picture, at its own size.
    const auto shown = first.main_window();
    const bool pictured =
        shown && std::any_of(shown->widgets.begin(), shown->widgets.end(), [](const Widget& w) {
          return w.name == "avatar_label" && w.w == 48 && w.h == 48;
        });
    expect(pictured, "the header shows the packaged picture");

    step("import KW-DEMO-ACTV");
    type_code(first);
    click(import_button);
    const Widget connect = first.until_widget("the main screen", "QPushButton", "Подключить", 60s);
    const fs::path data = o_.work / "home" / "AppData" / "Roaming" / "OrvelVPN";
    expect(fs::exists(data / "profile.json"), "profile.json is written");
    expect(service_.resolve_count() >= 1, "the resolver was asked");

    step("connect through the stand-in sing-box");
    click(connect);
    const Widget disconnect = first.until_widget("the connection", "QPushButton", "Отключить", 120s);
    expect(fs::exists(data / "sing-box.json"), "sing-box.json is written");
    expect(!wine_processes(prefix_, "sing-box.exe").empty(), "sing-box.exe runs");
    expect(fs::exists(fs::path(prefix_) / "drive_c" / "ProgramData" / "OrvelVPN" / "sing-box.json"),
           "the service ran it with a configuration of its own, in its own folder");

    step("counters and status line");
    // Wine's GetProcessIoCounters answers zeros, so only the form of the counters is checked
    // (README: what Wine cannot show).
    const std::regex amount(R"(\d+([.,]\d+)? (Б|КБ|МБ|ГБ|ТБ))");
    const auto counters = first.until<std::pair<std::string, std::string>>(
        "the counters", 20s, [&](const Window& w) -> std::optional<std::pair<std::string, std::string>> {
          const std::string sent = w.value_after("↑ Отпр:"), received = w.value_after("↓ Получ:");
          const Widget* status = w.find_prefix("QLabel", "● Статус: Подключено");
          if (!status || !std::regex_match(sent, amount) || !std::regex_match(received, amount))
            return std::nullopt;
          return std::make_pair(sent, received);
        });
    step("counters show " + counters.first + " / " + counters.second);
    std::this_thread::sleep_for(1500ms);  // a tick or two, so the picture shows settled counters
    capture(first, "screenshot-windows-connected.png");

    step("disconnect");
    click(disconnect);
    const Widget reconnect = first.until_widget("the disconnection", "QPushButton", "Подключить", 60s);
    expect(wait_for([&] { return wine_processes(prefix_, "sing-box.exe").empty(); }, 30s),
           "sing-box.exe has ended");

    step("connect again, then kill the window: the service ends the tunnel");
    click(reconnect);
    first.until_widget("the second connection", "QPushButton", "Отключить", 120s);
    expect(!wine_processes(prefix_, "sing-box.exe").empty(), "sing-box.exe runs again");
    for (const pid_t pid : wine_processes(prefix_, "OrvelVPN.exe")) ::kill(pid, SIGKILL);
    expect(wait_for([&] { return wine_processes(prefix_, "OrvelVPN.exe").empty(); }, 30s),
           "the window is gone");
    expect(wait_for([&] { return wine_processes(prefix_, "sing-box.exe").empty(); }, 30s),
           "sing-box.exe has ended with the window");
    expect(!wine_processes(prefix_, "orvelvpn-tunnel.exe").empty(), "the service runs on");

    step("reset");
    Probe again(o_.work / "probe-1b.json");
    start_app(again);
    const Widget reset = again.until_widget("the reset link", "QPushButton", "Сбросить конфигурацию", 180s);
    click(reset);
    confirm_if_asked(again, "Сохранить доступ", 30s);
    again.until_widget("the import screen after the reset", "QPushButton", "Сохранить доступ", 30s);
    expect(wait_for([&] { return !fs::exists(data / "profile.json"); }, 10s), "profile.json is gone");

    update_journey();
    step("journey passed");
  }

 private:
  // As the setup does: the service registered from the program's folder and started by the
  // service manager; the window reaches it over its pipe.
  void install_tunnel_service() {
    step("the tunnel service from the program's folder");
    run_tool({"wine", windows_path(app_dir_ / "orvelvpn-tunnel.exe"), "--install"}, env_);
    expect(wait_for([&] { return !wine_processes(prefix_, "orvelvpn-tunnel.exe").empty(); }, 60s),
           "the tunnel service runs");
  }

  // The CA bundle beside the program decides whom it trusts (Wine's Schannel on its own
  // checks nothing): with a bundle of another CA the import never reaches the service.
  void refuses_a_foreign_ca() {
    step("a bundle of another CA: the service is refused");
    const orvelvpn::test::TestCa foreign;
    fs::copy_file(foreign.ca_cert(), app_dir_ / "cacert.pem", fs::copy_options::overwrite_existing);
    Probe probe(o_.work / "probe-0.json");
    start_app(probe);
    const Widget import_button =
        probe.until_widget("the import screen", "QPushButton", "Сохранить доступ", 180s);
    type_code(probe);
    click(import_button);
    const Window failed = probe.until_box("Не удалось сохранить доступ.", 120s);
    expect(service_.resolve_count() == 0, "the resolver was never asked");
    click(*failed.first("QPushButton"));
    click(probe.until_widget("the exit link", "QPushButton", "Выход", 30s));
    expect(wait_for([&] { return wine_processes(prefix_, "OrvelVPN.exe").empty(); }, 60s),
           "the program has exited");
    fs::copy_file(ca_.ca_cert(), app_dir_ / "cacert.pem", fs::copy_options::overwrite_existing);
  }

  // Types the demo access code into the link field, as a user would.
  void type_code(const Probe& probe) {
    const auto field =
        probe.until<Widget>("the link field", 10s, [](const Window& w) -> std::optional<Widget> {
          for (const auto& c : w.widgets)
            if (c.cls == "QPlainTextEdit") return c;
          return std::nullopt;
        });
    click(field);
    xdotool({"type", "--delay", "60", "KW-DEMO-ACTV"});
    probe.until<bool>("the typed code", 20s, [](const Window& w) -> std::optional<bool> {
      for (const auto& c : w.widgets)
        if (c.cls == "QPlainTextEdit" && c.text.find("KW-DEMO-ACTV") != std::string::npos) return true;
      return std::nullopt;
    });
  }

  void update_journey() {
    const Json manifest = Json::parse(read_file(o_.update_zip.parent_path() / "manifest.json"));
    const std::string version = higher_version(manifest.at("version").get<std::string>());
    const std::string archive = read_file(o_.update_zip);
    service_.offer_update(version, archive);

    step("second start: it replaces the first and offers " + version);
    Probe second(o_.work / "probe-2.json");
    start_app(second);
    const Widget offer = second.until_widget("the update offer", "QPushButton",
                                             "Доступна версия " + version + " → Обновить сейчас", 120s);
    expect(wait_for([&] { return wine_processes(prefix_, "OrvelVPN.exe").size() == 1; }, 30s),
           "the first instance has exited");

    step("install without PowerShell: the failed start is reported");
    click(offer);
    const Window failed = second.until_box("Не удалось установить обновление.", 120s);
    expect(failed.shows("powershell.exe"), "the box names the missing powershell.exe");
    expect(service_.update_downloads() == 1, "the archive was downloaded once");
    const fs::path temp = o_.work / "temp";
    const fs::path downloaded = temp / ("OrvelVPN-update-" + version + ".zip");
    expect(fs::exists(downloaded) &&
               orvelvpn::sha256_hex(read_file(downloaded)) == orvelvpn::sha256_hex(archive),
           "the verified archive lies in the temporary directory");
    const std::string script = read_file(temp / "OrvelVPN-apply-update.ps1");
    expect(script.rfind("\xEF\xBB\xBF", 0) == 0 && script.find(windows_path(app_dir_)) != std::string::npos &&
               script.find(windows_path(downloaded)) != std::string::npos,
           "the apply script is written for the program's directory and the verified archive");
    const std::string log =
        read_file(o_.work / "home" / "AppData" / "Roaming" / "OrvelVPN" / "logs" / "orvelvpn-app.log");
    expect(log.find("Запускаю установку обновления " + version + ".") != std::string::npos &&
               log.find("Не удалось обновить приложение: ") != std::string::npos,
           "the log records the start and its failure");
    click(*failed.first("QPushButton"));
    const Widget retry = second.until_widget("the retry button", "QPushButton", "Повторить обновление", 30s);

    step("install with PowerShell present: the program hands over and closes");
    set_powershell(true);
    click(retry);
    const Window ready = second.until_box("Обновление скачано.", 120s);
    expect(service_.update_downloads() == 2, "the archive was downloaded again");
    click(*ready.first("QPushButton"));
    expect(wait_for([&] { return wine_processes(prefix_, "OrvelVPN.exe").empty(); }, 60s),
           "the program has closed for the update");
  }

  // Answers "yes" when a question box comes up before the main window shows a button with
  // the text awaited (a step that asks first).
  void confirm_if_asked(const Probe& probe, const std::string& awaited, std::chrono::milliseconds limit) {
    std::optional<Widget> yes;
    const bool settled = wait_for(
        [&] {
          if (const auto box = probe.message_box()) {
            for (const auto& w : box->widgets) {
              std::string text = w.text;
              std::erase(text, '&');
              if (w.cls == "QPushButton" && (text == "Да" || text == "Yes")) yes = w;
            }
            return yes.has_value();
          }
          const auto main = probe.main_window();
          return main && main->find("QPushButton", awaited) != nullptr;
        },
        limit);
    if (!settled)
      throw Failure("timed out waiting for \"" + awaited + "\" or a question:" + probe.describe());
    if (yes) {
      step("answered the question with \"" + yes->text + "\"");
      click(*yes);
    }
  }

  // The manifest's version with its last number raised by one.
  static std::string higher_version(const std::string& version) {
    const auto dot = version.find_last_of('.');
    const std::string head = dot == std::string::npos ? "" : version.substr(0, dot + 1);
    return head + std::to_string(std::stoi(version.substr(head.size())) + 1);
  }

  void expect(bool ok, const std::string& what) {
    if (!ok) throw Failure("expected: " + what);
    step("ok: " + what);
  }

  // The program claims one fixed loopback port per user; a program already holding it (another
  // run of this journey) would be asked to exit by ours and spoil both runs.
  static void expect_instance_port_free() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections of an earlier run still closing do not count; a listener does.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(orvelvpn::app::INSTANCE_PORT));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!free) {
      throw Failure("127.0.0.1:" + std::to_string(orvelvpn::app::INSTANCE_PORT) +
                    " is taken: another Orvel VPN runs on this machine");
    }
  }

  void prepare_files() {
    expect_instance_port_free();
    fs::create_directories(o_.work);
    for (const auto& entry : fs::directory_iterator(o_.work))
      if (entry.path().filename() != "wineprefix") fs::remove_all(entry.path());
    for (const char* dir : {"app", "home", "temp"}) fs::create_directories(o_.work / dir);
    run_tool({"unzip", "-q", o_.app_zip.string(), "-d", (o_.work / "app").string()}, env_);
    app_dir_ = o_.work / "app" / "OrvelVPN";
    if (!fs::exists(app_dir_ / "OrvelVPN.exe")) throw Failure("the package holds no OrvelVPN/OrvelVPN.exe");
    fs::copy_file(o_.standin, app_dir_ / "sing-box.exe");
    // The program accepts the manifest only over HTTPS, and verifies with the CA bundle
    // beside it: the throwaway CA takes the place of Debian's.
    fs::copy_file(ca_.ca_cert(), app_dir_ / "cacert.pem", fs::copy_options::overwrite_existing);
    service_.start(o_.port, {ca_.server_cert().string(), ca_.server_key().string()});
    step("demo service on " + service_.base_url());
  }

  void start_display() {
    int fds[2];
    if (::pipe(fds) != 0) throw Failure("pipe failed");
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                  env_, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw Failure("Xvfb did not start");
    env_.set("DISPLAY", ":" + number);
    step("display :" + number);
  }

  void prepare_prefix() {
    prefix_ = fs::absolute(o_.work / "wineprefix").string();
    env_.set("WINEPREFIX", prefix_);
    // The window must be the real one: the tests' offscreen platform is not for it.
    env_.unset("QT_QPA_PLATFORM");
    env_.set("WINEARCH", "win64");
    env_.set("WINEDEBUG", "-all");
    // No prompts to install Mono or Gecko into a fresh prefix.
    env_.set("WINEDLLOVERRIDES", "mscoree,mshtml=");
    step("Wine prefix " + prefix_);
    // Wine has no "Segoe UI", and its fallback is a serif face.
    run_tool({"wine", "reg", "add", "HKCU\\Software\\Wine\\Fonts\\Replacements", "/v", "Segoe UI", "/t",
              "REG_SZ", "/d", "Liberation Sans", "/f"},
             env_);
    // Wine ships a powershell.exe that does nothing; Windows without PowerShell has none.
    set_powershell(false);
  }

  void set_powershell(bool present) {
    const fs::path dir =
        fs::path(prefix_) / "drive_c" / "windows" / "system32" / "WindowsPowerShell" / "v1.0";
    const fs::path exe = dir / "powershell.exe", parked = dir / "powershell.exe.parked";
    if (present && fs::exists(parked)) fs::rename(parked, exe);
    if (!present && fs::exists(exe)) fs::rename(exe, parked);
    for (const char* sub : {"system32", "syswow64"}) {
      const fs::path stray = fs::path(prefix_) / "drive_c" / "windows" / sub / "powershell.exe";
      if (!present && fs::exists(stray)) fs::rename(stray, stray.string() + ".parked");
      if (present && fs::exists(stray.string() + ".parked")) fs::rename(stray.string() + ".parked", stray);
    }
  }

  void start_app(const Probe& probe) {
    env_.set("ORVELVPN_WINDOW_PROBE_FILE", windows_path(probe.file()));
    // Wine replaces an inherited USERPROFILE and TEMP with its own; set inside the command.
    const std::string command = "set USERPROFILE=" + windows_path(o_.work / "home") +
                                "&& set TEMP=" + windows_path(o_.work / "temp") +
                                "&& set TMP=" + windows_path(o_.work / "temp") + "&& " +
                                windows_path(app_dir_ / "OrvelVPN.exe");
    launchers_.push_back(spawn({"wine", "cmd", "/c", command}, env_));
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_tool(args, env_);
  }

  void click(const Widget& w) {
    xdotool({"mousemove", "--sync", std::to_string(w.x + w.w / 2), std::to_string(w.y + w.h / 2)});
    // Qt sees the pointer arrive before the press, as with a real mouse.
    std::this_thread::sleep_for(150ms);
    xdotool({"click", "1"});
  }

  // The window's client area as the display shows it.
  void capture(const Probe& probe, const std::string& name) {
    if (o_.screenshots.empty()) return;
    const auto w = probe.main_window();
    if (!w) throw Failure("no window to capture");
    fs::create_directories(o_.screenshots);
    const fs::path out = o_.screenshots / name;
    const std::string command = "xwd -root -silent | xwdtopnm 2>/dev/null | pamcut -left " +
                                std::to_string(w->x) + " -top " + std::to_string(w->y) + " -width " +
                                std::to_string(w->w) + " -height " + std::to_string(w->h) +
                                " | pnmtopng > '" + out.string() + "'";
    run_tool({"sh", "-c", command}, env_);
    step("wrote " + out.string());
  }

  void shut_down() {
    if (!prefix_.empty()) {
      try {
        run_tool({"wineserver", "-k"}, env_);
      } catch (...) {
      }
      prefix_.clear();
    }
    for (pid_t pid : launchers_) {
      ::kill(pid, SIGKILL);
      wait_exit(pid);
    }
    launchers_.clear();
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      wait_exit(xvfb_);
      xvfb_ = 0;
    }
    service_.stop();
  }

  Options o_;
  orvelvpn::test::TestCa ca_;
  Env env_;
  orvelvpn::demo::DemoService service_;
  fs::path app_dir_;
  std::string prefix_;
  pid_t xvfb_ = 0;
  std::vector<pid_t> launchers_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--app-zip")
      o.app_zip = fs::absolute(value);
    else if (key == "--update-zip")
      o.update_zip = fs::absolute(value);
    else if (key == "--standin")
      o.standin = fs::absolute(value);
    else if (key == "--work")
      o.work = fs::absolute(value);
    else if (key == "--screenshots")
      o.screenshots = fs::absolute(value);
    else if (key == "--port")
      o.port = std::atoi(value.c_str());
  }
  if (o.app_zip.empty() || o.update_zip.empty() || o.standin.empty() || o.work.empty() || o.port <= 0) {
    std::cerr << "usage: windows_journey --app-zip ZIP --update-zip ZIP --standin EXE --port PORT --work DIR "
                 "[--screenshots DIR]\n";
    return 2;
  }
  try {
    Journey(o).run();
  } catch (const std::exception& e) {
    std::cerr << "[journey] FAILED: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
