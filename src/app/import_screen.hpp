#pragma once

// The first screen, while no access is stored: the box for a code or link, and saving it.
#include <QFrame>
#include <functional>

#include "app/bound.hpp"
#include "app/view_state.hpp"

class QPlainTextEdit;
class QPushButton;

namespace orvelvpn::app {

class ImportScreen final : public QFrame {
 public:
  struct Commands {
    std::function<void()> import_profile;
    std::function<void()> open_site;
    std::function<void()> exit_app;
  };
  // import_button: the button's state while an import runs and after; it outlives the screen.
  ImportScreen(QWidget* parent, Commands commands, Bound<ButtonState>& import_button);

  QPlainTextEdit* link_text() const { return link_text_; }
  QPushButton* import_button() const { return import_button_; }

 private:
  QPlainTextEdit* link_text_ = nullptr;
  QPushButton* import_button_ = nullptr;
};

}  // namespace orvelvpn::app
