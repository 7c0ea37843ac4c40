#pragma once

// The system's own text for a Windows error code, in the user's language; win32 code only.
#include <windows.h>

#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform::win32 {

inline std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = text::trim(narrow(std::wstring_view(buffer, n)));
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "Ошибка Windows " + std::to_string(code);
  return text;
}

// Throws orvelvpn::Error (OSError): "{what}: [WinError {code}] {the system's text}".
[[noreturn]] inline void throw_error(const std::string& what, DWORD code) {
  throw Error(what + ": [WinError " + std::to_string(code) + "] " + system_message(code), ErrorKind::OSError);
}

}  // namespace orvelvpn::platform::win32
