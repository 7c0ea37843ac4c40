// A client of the tunnel service's socket for the tests: drops to the uid given (unless it is
// our own), connects, sends each message given (JSON text, framed as the service reads it),
// then prints every message it receives, one per line, until the service closes the
// connection. "-" as the uid keeps ours.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string(argv[1]) != "-") {
    const auto uid = static_cast<uid_t>(std::stoul(argv[1]));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
  for (int i = 3; i < argc; ++i) {
    const std::string body = argv[i];
    std::string framed(4, '\0');
    const auto n = static_cast<unsigned>(body.size());
    for (int b = 0; b < 4; ++b)
      framed[static_cast<std::size_t>(b)] = static_cast<char>((n >> (8 * b)) & 0xff);
    framed += body;
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
      return 5;
  }
  std::string buffer;
  char chunk[4096];
  for (;;) {
    while (buffer.size() >= 4) {
      unsigned n = 0;
      for (int b = 0; b < 4; ++b)
        n |= static_cast<unsigned>(static_cast<unsigned char>(buffer[static_cast<std::size_t>(b)]))
             << (8 * b);
      if (buffer.size() < 4 + n) break;
      std::printf("%s\n", buffer.substr(4, n).c_str());
      std::fflush(stdout);
      buffer.erase(0, 4 + n);
    }
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}
