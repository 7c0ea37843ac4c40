// A program for the URL opener tests: whoever starts it, it writes the file name of its
// parent process's program into a file beside itself (its own path plus ".parent").
#include <windows.h>
//
#include <tlhelp32.h>

#include <fstream>
#include <string>

namespace {

DWORD parent_pid() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

std::wstring program_of(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return L"?";
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool ok = QueryFullProcessImageNameW(h, 0, path, &size);
  CloseHandle(h);
  if (!ok) return L"?";
  const std::wstring full(path, size);
  return full.substr(full.find_last_of(L"\\/") + 1);
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring report = std::wstring(self, n) + L".parent";
  const std::wstring parent = program_of(parent_pid());
  // Written under another name and renamed, so a reader never sees half of it.
  const std::wstring part = report + L".part";
  {
    std::ofstream out(part.c_str(), std::ios::binary);
    for (wchar_t c : parent) out.put(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return MoveFileExW(part.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
