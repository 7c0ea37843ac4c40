#pragma once

// The bar between the header and the screens that offers an update; hidden until one is.
#include <QFrame>
#include <functional>

#include "app/bound.hpp"
#include "app/view_state.hpp"

class QPushButton;

namespace orvelvpn::app {

class UpdateBar final : public QFrame {
 public:
  // state: the offer and the download's progress; it outlives the bar.
  UpdateBar(QWidget* parent, std::function<void()> install, Bound<UpdateBarState>& state);

  QPushButton* button() const { return button_; }

 private:
  QPushButton* button_ = nullptr;
};

}  // namespace orvelvpn::app
