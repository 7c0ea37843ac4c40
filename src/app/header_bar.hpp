#pragma once

// The window's header: the picture, the title with the version, the settings button.
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <optional>

class QPushButton;

namespace orvelvpn::app {

class HeaderBar final : public QWidget {
 public:
  HeaderBar(QWidget* parent, const std::optional<QPixmap>& avatar, std::function<void()> show_settings);

  QPushButton* settings_button() const { return settings_button_; }

 private:
  QPushButton* settings_button_ = nullptr;
};

}  // namespace orvelvpn::app
