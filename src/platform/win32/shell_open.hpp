#pragma once

// Opening a URL from an elevated program without elevating the browser; win32 code and its
// tests only.
#include <windows.h>

#include <string>

#include "platform/system.hpp"

namespace orvelvpn::platform::win32 {

// How far the desktop shell's route got. executed: the shell's ShellExecute was called, and
// hr is its answer (S_FALSE when the target does not exist); otherwise step names the call
// that failed with hr, and the route was not available.
struct ShellRoute {
  HRESULT hr = S_OK;
  const char* step = "";
  bool executed = false;
};

// ShellExecute of the desktop shell (Explorer), found through IShellWindows: the file opens
// with the shell's token, the user's own unelevated one, whatever this process runs as.
ShellRoute desktop_shell_execute(const std::wstring& file);

using ShellExecuteRoute = ShellRoute (*)(const std::wstring& file);

// open_url with the shell route given, so tests can make it unavailable.
UrlOpenResult open_url_via(const std::string& url, ShellExecuteRoute route);

}  // namespace orvelvpn::platform::win32
