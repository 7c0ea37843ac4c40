/*
 * Makes layouts and widgets that already belong to a parent, so callers place them and leave
 * deletion to Qt. The looks are only tagged here, through the "look" property, and both button
 * makers send their clicks through guarded().
 */
#include "app/widgets.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui_tasks.hpp"

namespace orvelvpn::app {

using namespace palette;

// The constructor installs the layout on parent, and a widget takes just one: use either column or
// row on it, once.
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

QLabel* _label(QWidget* parent, const std::string& text) {
  auto* label = new QLabel(qs(text), parent);
  label->setProperty("look", "label");
  return label;
}

QPushButton* _button(QWidget* parent, const std::string& text, std::function<void()> command, bool primary) {
  auto* button = new QPushButton(qs(text), parent);
  button->setProperty("look", primary ? "primary" : "button");
  button->setCursor(Qt::PointingHandCursor);
  // The button is the context object too, so the connection ends with it.
  QObject::connect(button, &QPushButton::clicked, button, guarded(std::move(command)));
  return button;
}

QPushButton* _link_button(QWidget* parent, const std::string& text, std::function<void()> command) {
  auto* button = new QPushButton(qs(text), parent);
  button->setProperty("look", "link");
  button->setCursor(Qt::PointingHandCursor);
  QObject::connect(button, &QPushButton::clicked, button, guarded(std::move(command)));
  return button;
}

}  // namespace orvelvpn::app
