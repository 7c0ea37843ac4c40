#pragma once

// The bar between the header and the screens that offers an update; hidden until one is.
#include <QFrame>
#include <functional>

class QPushButton;

namespace orvelvpn::app {

class UpdateBar final : public QFrame {
 public:
  UpdateBar(QWidget* parent, std::function<void()> install);

  QPushButton* button() const { return button_; }

 private:
  QPushButton* button_ = nullptr;
};

}  // namespace orvelvpn::app
