#pragma once

namespace orvelvpn::app {
// Runs the program: start-up, the window's event loop and the clean-up after it.
int main(int argc, char** argv);
}  // namespace orvelvpn::app
