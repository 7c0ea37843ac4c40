#include "platform/system.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
// winsock2.h first: a later file of the same test batch needs it before windows.h.
#include <winsock2.h>
//
#include <windows.h>
#endif

namespace orvelvpn::test {
namespace {

TEST(System, DescribesTheMachine) {
  EXPECT_FALSE(platform::host_name().empty());
  EXPECT_FALSE(platform::machine_architecture().empty());
  EXPECT_NE(platform::os_description().find('-'), std::string::npos);
}

#ifdef _WIN32
// What the installer asks: the marker opens by name once it is held (a second hold is
// harmless), and another name does not.
TEST(System, HoldsTheRunningMarker) {
  platform::hold_running_marker();
  platform::hold_running_marker();
  const std::string name = platform::RUNNING_MARKER_NAME;
  const std::wstring wide(name.begin(), name.end());
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
  ASSERT_NE(opened, nullptr) << GetLastError();
  CloseHandle(opened);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\OrvelVPN-not-running"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
#endif

}  // namespace
}  // namespace orvelvpn::test
