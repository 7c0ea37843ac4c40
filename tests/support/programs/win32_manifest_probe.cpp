// A Windows child built with the program's own manifest (tests/CMakeLists.txt): prints the
// ANSI code page Windows gave the process, which the manifest sets.
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("%u\n", GetACP());
  return 0;
}
