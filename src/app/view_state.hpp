#pragma once

// The states of the widgets that the workflows change, as the screens show them.
#include <string>

namespace orvelvpn::app {

// A button as the workflows leave it.
struct ButtonState {
  std::string text;
  bool enabled = true;
};

// The status line: its text, and whether it shows a tunnel that is up.
struct StatusLineState {
  std::string text;
  bool connected = false;
};

// The update bar: hidden until a build is offered; a download under way disables it.
struct UpdateBarState {
  bool shown = false;
  std::string text;
  bool enabled = true;
};

}  // namespace orvelvpn::app
