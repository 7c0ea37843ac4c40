#pragma once

namespace orvelvpn::service {

// The tunnel service's program: its arguments, then the service manager or the foreground.
int program_main(int argc, char** argv);

}  // namespace orvelvpn::service
