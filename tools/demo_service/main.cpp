// Runs the demo access service until interrupted: demo_service [PORT [CERT KEY]], over HTTPS
// with the certificate and key files when given.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "demo_service.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  orvelvpn::demo::DemoService service;
  orvelvpn::demo::DemoService::Tls tls;
  if (argc > 3) tls = {argv[2], argv[3]};
  service.start(port, tls);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("Demo access service on %s\n", service.base_url().c_str());
  std::printf(
      "Codes: KW-DEMO-ACTV (active), KW-DEMO-EXPD (expired), KW-DEMO-TEXT (plain-text subscription)\n");
  std::fflush(stdout);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service.stop();
  return 0;
}
