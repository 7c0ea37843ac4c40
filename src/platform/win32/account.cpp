#include "platform/account.hpp"

#include <windows.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "platform/win32/utf16.hpp"

namespace orvelvpn::platform {
namespace {

std::wstring joined(const std::wstring& domain, const std::wstring& user) {
  return domain.empty() ? user : domain + L"\\" + user;
}

// The account of this process's token; empty when it cannot be read.
std::wstring token_account() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made for the byte count it leaves in
  // size. If size stays 0, the second call is skipped.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool ok = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  // The SID lies inside buffer, so it stays valid after the token is closed, but buffer must
  // outlive both lookups below.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  DWORD name_size = 0, domain_size = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, sid, nullptr, &name_size, nullptr, &domain_size, &use);
  if (name_size == 0) return {};
  std::wstring name(name_size, L'\0'), domain(domain_size, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) return {};
  // The first lookup counts the terminating NUL and the successful second one does not: for a
  // five-letter name name_size goes from 6 to 5, and the resize drops the NUL.
  name.resize(name_size);
  domain.resize(domain_size);
  return joined(domain, name);
}

std::wstring session_value(DWORD session, WTS_INFO_CLASS what) {
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buffer, &bytes)) return {};
  std::wstring value = buffer ? std::wstring(buffer) : std::wstring();
  // The buffer was allocated by the WTS call and must go back through WTSFreeMemory, after its
  // text has been copied.
  WTSFreeMemory(buffer);
  return value;
}

// The account logged on to our session; empty when it cannot be read. The session comes
// from our process id: asking for WTSSessionId fails on some systems.
std::wstring session_account() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return {};
  const std::wstring user = session_value(session, WTSUserName);
  // Without this check a missing user name would come out of joined as a bare "domain\", which is
  // not empty and would pass for a known account.
  if (user.empty()) return {};
  return joined(session_value(session, WTSDomainName), user);
}

}  // namespace

std::optional<AccountMismatch> account_mismatch() {
  const std::string process = win32::narrow(token_account());
  const std::string session = win32::narrow(session_account());
  if (process.empty() || session.empty() || same_account(process, session)) return std::nullopt;
  return AccountMismatch{process, session};
}

}  // namespace orvelvpn::platform
