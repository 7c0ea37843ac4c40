/*
 * Wraps a single button in a frame that starts hidden: clicks go out through the install callback,
 * and the observed state comes back as the button's text and enabling.
 */
#include "app/update_bar.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/widgets.hpp"

namespace orvelvpn::app {

using namespace palette;

UpdateBar::UpdateBar(QWidget* parent, std::function<void()> install, Bound<UpdateBarState>& state)
    : QFrame(parent) {
  setObjectName("update_frame");
  auto* layout = column(this, 24, 0, 24, 10);
  button_ = _button(this, "", std::move(install));
  button_->setObjectName("update_button");
  layout->addWidget(button_);
  // Without an explicit hide, showing the parent would reveal the bar too.
  hide();
  state.observe([this](const UpdateBarState& now) {
    button_->setText(qs(now.text));
    button_->setEnabled(now.enabled);
    // Once offered, the bar stays for the rest of the run.
    if (now.shown && isHidden()) show();
  });
}

}  // namespace orvelvpn::app
