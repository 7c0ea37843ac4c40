#pragma once

// The screen of a stored access: the status card with its counters, the country, automatic
// connection, the connect button and the links below.
#include <QFrame>
#include <functional>
#include <string>
#include <vector>

#include "app/bound.hpp"
#include "app/view_state.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvelvpn::app {

class MainScreen final : public QFrame {
 public:
  struct Commands {
    std::function<void()> toggle_connection;
    std::function<void()> configure_telegram_proxy;
    std::function<void()> open_cabinet;
    std::function<void()> open_site;
    std::function<void()> exit_app;
    std::function<void()> show_diagnostics;
    std::function<void()> request_reset;
    // The user picked a country or turned automatic connection on or off.
    std::function<void(const std::string&)> choose_server;
    std::function<void(bool)> set_auto_connect;
  };
  // The bound values it shows; they outlive the screen (the window holds both).
  struct Values {
    Bound<std::string>& vid;
    Bound<std::string>& sent;
    Bound<std::string>& recv;
    Bound<std::string>& error;
    Bound<std::string>& server;
    Bound<bool>& auto_connect;
    Bound<std::vector<std::string>>& server_choices;
    Bound<ButtonState>& connect_button;
    // The connection-mode button in the colour of a tunnel that is up.
    Bound<bool>& mode_up;
    Bound<StatusLineState>& status_line;
  };
  MainScreen(QWidget* parent, Commands commands, Values values);

  QLabel* status_line() const { return status_line_; }
  QComboBox* server_menu() const { return server_menu_; }
  QCheckBox* auto_connect_check() const { return auto_connect_check_; }
  QPushButton* connect_button() const { return connect_button_; }
  QPushButton* telegram_button() const { return telegram_button_; }

 private:
  void build_status_card(QVBoxLayout* screen, const Values& values);

  QLabel* status_line_ = nullptr;
  QComboBox* server_menu_ = nullptr;
  QCheckBox* auto_connect_check_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QPushButton* telegram_button_ = nullptr;
};

}  // namespace orvelvpn::app
