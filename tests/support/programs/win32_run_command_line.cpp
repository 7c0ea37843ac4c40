// Runs one command line the way the programs that read the uninstall entries do (Windows'
// own settings, package managers): the whole string to CreateProcessW, then a wait for that
// process alone. Exits with its exit code, or 255 when it could not start.
//   win32_run_command_line "COMMAND LINE"
#include <windows.h>
//
#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 255;
  std::wstring command = argv[1];
  LocalFree(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 255;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
