#include "app/widgets.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui_tasks.hpp"
#include "app/window_internal.hpp"

namespace orvelvpn::app {

using namespace palette;

QVBoxLayout* column(QWidget* parent, int left, int top, int right, int bottom) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

QHBoxLayout* row(QWidget* parent, int left, int top, int right, int bottom) {
  auto* layout = new QHBoxLayout(parent);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

QLabel* _label(QWidget* parent, const std::string& text, int size, const std::string& colour) {
  auto* label = new QLabel(qs(text), parent);
  label->setStyleSheet(qs("QLabel { background: " + std::string(WINDOW_BG) + "; color: " + colour + "; " +
                          detail::_font_css(size) + " }"));
  return label;
}

QPushButton* _button(QWidget* parent, const std::string& text, std::function<void()> command, bool primary) {
  auto* button = new QPushButton(qs(text), parent);
  button->setProperty("orvelvpn_bold", primary);
  button->setStyleSheet(qs(detail::_button_style(primary ? PRIMARY_BG : BUTTON_BG, BRIGHT_TEXT,
                                                 primary ? PRIMARY_BG : BUTTON_BG, 11, primary, 12, 9)));
  button->setCursor(Qt::PointingHandCursor);
  QObject::connect(button, &QPushButton::clicked, button, guarded(std::move(command)));
  return button;
}

QPushButton* _link_button(QWidget* parent, const std::string& text, std::function<void()> command) {
  auto* button = new QPushButton(qs(text), parent);
  button->setStyleSheet(qs(detail::_button_style(WINDOW_BG, LINK, WINDOW_BG, 9, false, 0, 2)));
  button->setCursor(Qt::PointingHandCursor);
  QObject::connect(button, &QPushButton::clicked, button, guarded(std::move(command)));
  return button;
}

}  // namespace orvelvpn::app
