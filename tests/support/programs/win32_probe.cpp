// A Windows child for the process tests. Its arguments are report words, each printed on a
// line of its own as it comes:
//   console     "window" when the process has a console window, else "no window"
//   socket=N    N taken as a socket handle of ours: its bound port when it is a socket here,
//               else "not a socket"
//   hang        run until ended from outside
#include <winsock2.h>
//
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string bound_port(unsigned long long handle) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "not a socket";
  }
  return std::to_string(ntohs(addr.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "console") {
      line(GetConsoleWindow() != nullptr ? "window" : "no window");
    } else if (word.rfind("socket=", 0) == 0) {
      line(bound_port(std::strtoull(word.c_str() + 7, nullptr, 10)));
    } else if (word == "hang") {
      for (;;) Sleep(1000);
    }
  }
  return 0;
}
