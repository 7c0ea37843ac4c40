#pragma once

// The building blocks every part of the window makes its widgets from: layouts without gaps,
// labels and the two kinds of buttons in the window's looks.
#include <QString>
#include <functional>
#include <string>

#include "app/palette.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace orvelvpn::app {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A column or row on `parent` with these margins and no spacing.
QVBoxLayout* column(QWidget* parent, int left = 0, int top = 0, int right = 0, int bottom = 0);
QHBoxLayout* row(QWidget* parent, int left = 0, int top = 0, int right = 0, int bottom = 0);

// A label on the window's background. Each widget below takes its looks from the window's
// style sheet by its "look" property or its object name.
QLabel* _label(QWidget* parent, const std::string& text);

// A flat button that runs `command` as a UI task (its failure printed, the loop going on);
// `primary` is the screen's main action, in the primary colour and bold.
QPushButton* _button(QWidget* parent, const std::string& text, std::function<void()> command,
                     bool primary = false);

// A button that reads as a link.
QPushButton* _link_button(QWidget* parent, const std::string& text, std::function<void()> command);

}  // namespace orvelvpn::app
