// The resources of the built OrvelVPN.exe, read back through the Windows API: the manifest,
// element by element, and what it does to the ANSI code page; the version and its names;
// the icon group and its sizes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <QString>
#include <QXmlStreamReader>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/sing_box_standin.hpp"

namespace orvelvpn::test {
namespace {

using ::testing::ElementsAre;

// Both helpers pass through QString, because the tests hold text as UTF-8 while the wide Windows
// calls take and return UTF-16.
std::wstring wide(const std::string& utf8) { return QString::fromStdString(utf8).toStdWString(); }
std::string utf8(const wchar_t* text) { return QString::fromWCharArray(text).toStdString(); }

const std::wstring EXE = wide(ORVELVPN_EXE_PATH);

// "1.0.58.0" from the program's "v1.0.58".
std::string four_part_version() { return std::string(build::APP_VERSION).substr(1) + ".0"; }

// The exe loaded as data: its resources without running any of its code.
class ExeResources {
 public:
  // A constructor cannot use ASSERT, so a failed load just leaves module_ null and each test
  // checks module() before it reads anything.
  ExeResources()
      : module_(LoadLibraryExW(EXE.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ExeResources() {
    if (module_) FreeLibrary(module_);
  }
  // A copy would free the same module twice, since the destructor releases the handle it holds.
  ExeResources(const ExeResources&) = delete;
  ExeResources& operator=(const ExeResources&) = delete;

  HMODULE module() const { return module_; }
  // The bytes of one resource; empty when there is none.
  std::string bytes(const wchar_t* type, int id) const { return bytes(type, MAKEINTRESOURCEW(id)); }
  std::string bytes(const wchar_t* type, const wchar_t* name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return std::string(static_cast<const char*>(data), SizeofResource(module_, found));
  }

 private:
  HMODULE module_;
};

// Every element of the manifest as "namespace|path" (the path of local names from the root),
// each with its attributes and its text.
struct Element {
  // Keyed by local name, without any namespace prefix.
  std::map<std::string, std::string> attributes;
  std::string text;
};
// A multimap keeps repeated elements, so a caller can tell an entry that occurs once from one that
// is duplicated.
std::multimap<std::string, Element> elements_of(const std::string& xml) {
  std::multimap<std::string, Element> out;
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  std::vector<std::string> path;
  // Grows and shrinks in step with path. An element moves to out only at its end tag, when all of
  // its text has been gathered.
  std::vector<std::pair<std::string, Element>> open;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      path.push_back(reader.name().toString().toStdString());
      // The namespace is the element's own, while the path shows only local names. A trustInfo in
      // asm.v3 under an asm.v1 root therefore becomes
      // "urn:schemas-microsoft-com:asm.v3|assembly/trustInfo".
      std::string key = reader.namespaceUri().toString().toStdString() + "|";
      for (std::size_t i = 0; i < path.size(); ++i) key += (i ? "/" : "") + path[i];
      Element e;
      for (const auto& a : reader.attributes()) {
        e.attributes[a.name().toString().toStdString()] = a.value().toString().toStdString();
      }
      open.emplace_back(key, e);
    } else if (reader.isCharacters() && !open.empty()) {
      // Text belongs to the innermost open element. Trimming reduces the indentation between child
      // elements to nothing.
      open.back().second.text += reader.text().toString().trimmed().toStdString();
    } else if (reader.isEndElement()) {
      out.insert(open.back());
      open.pop_back();
      path.pop_back();
    }
  }
  // Malformed XML also ends the loop, and elements still open at that point are missing from out.
  // EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
  return out;
}

TEST(ExeResources, TheManifestAsksForWhatTheProgramNeeds) {
  ExeResources exe;
  ASSERT_NE(exe.module(), nullptr) << ORVELVPN_EXE_PATH;
  const std::string xml = exe.bytes(RT_MANIFEST, 1);
  ASSERT_FALSE(xml.empty()) << "no RT_MANIFEST 1";
  const auto elements = elements_of(xml);

  const std::string asm1 = "urn:schemas-microsoft-com:asm.v1|assembly";
  const std::string asm3 = "urn:schemas-microsoft-com:asm.v3|assembly";
  const std::string settings = "/application/windowsSettings/";
  struct Case {
    std::string key;
    std::string attribute;  // empty: the element's text
    std::string expected;
  } cases[] = {
      {asm1, "manifestVersion", "1.0"},
      {asm1 + "/assemblyIdentity", "version", four_part_version()},
      {asm1 + "/assemblyIdentity", "processorArchitecture", "amd64"},
      {asm3 + "/trustInfo/security/requestedPrivileges/requestedExecutionLevel", "level", "asInvoker"},
      {asm3 + "/trustInfo/security/requestedPrivileges/requestedExecutionLevel", "uiAccess", "false"},
      {"urn:schemas-microsoft-com:compatibility.v1|assembly/compatibility/application/supportedOS", "Id",
       "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
      {"http://schemas.microsoft.com/SMI/2016/WindowsSettings|assembly" + settings + "dpiAwareness", "",
       "PerMonitorV2"},
      {"http://schemas.microsoft.com/SMI/2005/WindowsSettings|assembly" + settings + "dpiAware", "",
       "true/pm"},
      {"http://schemas.microsoft.com/SMI/2016/WindowsSettings|assembly" + settings + "longPathAware", "",
       "true"},
      {"http://schemas.microsoft.com/SMI/2019/WindowsSettings|assembly" + settings + "activeCodePage", "",
       "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.attribute);
    ASSERT_EQ(elements.count(c.key), 1u) << xml;
    const Element& e = elements.find(c.key)->second;
    if (c.attribute.empty()) {
      EXPECT_EQ(e.text, c.expected);
    } else {
      ASSERT_TRUE(e.attributes.count(c.attribute));
      EXPECT_EQ(e.attributes.at(c.attribute), c.expected);
    }
  }
  // Qt draws its own widgets: no side-by-side dependency (Common Controls) is wanted.
  for (const auto& [key, e] : elements) EXPECT_EQ(key.find("dependency"), std::string::npos) << key;
}

// A process with the program's manifest gets UTF-8 as its ANSI code page, so the few ANSI
// calls in the libraries (curl's file names among them) take UTF-8 paths.
TEST(ExeResources, TheManifestMakesUtf8TheAnsiCodePage) {
  // The manifest asks for no elevation, so the probe starts without a prompt in any test run.
  auto p = platform::Process::start({{test_program_path("win32_manifest_probe").string()}});
  EXPECT_THAT(lines_of(*p), ElementsAre("65001"));
}

TEST(ExeResources, TheVersionIsTheProjectsWithTheProgramsNames) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(EXE.c_str(), &ignored);
  ASSERT_GT(size, 0u) << ORVELVPN_EXE_PATH;
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(EXE.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const auto dotted = [](DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls)) +
           "." + std::to_string(LOWORD(ls));
  };
  EXPECT_EQ(dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), four_part_version());
  EXPECT_EQ(dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), four_part_version());
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Russian, UTF-16.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0419);
  EXPECT_EQ(translation[1], 1200);

  const std::pair<const wchar_t*, std::string> strings[] = {
      {L"ProductName", "Orvel VPN"},         {L"FileDescription", "Orvel VPN"},
      {L"FileVersion", four_part_version()}, {L"ProductVersion", four_part_version()},
      {L"OriginalFilename", "OrvelVPN.exe"}, {L"InternalName", "OrvelVPN.exe"},
      {L"CompanyName", "Orvel VPN"},         {L"LegalCopyright", "© 2026 Orvel VPN"},
  };
  for (const auto& [name, expected] : strings) {
    SCOPED_TRACE(utf8(name));
    const std::wstring query = std::wstring(L"\\StringFileInfo\\041904b0\\") + name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(utf8(value), expected);
  }
}

// The icon Explorer and the taskbar show is the first group, with every size drawn. It is
// named IDI_ICON1, the name Qt loads the window class's icon by; a numbered group would
// leave the window with Windows' generic icon wherever Qt's own does not cover it.
TEST(ExeResources, TheFirstIconGroupIsOursInEverySize) {
  HICON large = nullptr;
  HICON small = nullptr;
  ASSERT_GE(ExtractIconExW(EXE.c_str(), -1, nullptr, nullptr, 0), 1u);
  ASSERT_EQ(ExtractIconExW(EXE.c_str(), 0, &large, &small, 1), 2u);
  const auto width = [](HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return 0L;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
  };
  EXPECT_EQ(width(large), GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(width(small), GetSystemMetrics(SM_CXSMICON));
  DestroyIcon(large);
  DestroyIcon(small);

  ExeResources exe;
  ASSERT_NE(exe.module(), nullptr);
  std::vector<std::string> groups;
  EnumResourceNamesW(
      exe.module(), RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
        reinterpret_cast<std::vector<std::string>*>(param)->push_back(
            IS_INTRESOURCE(name) ? "#" + std::to_string(LOWORD(name)) : utf8(name));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&groups));
  EXPECT_EQ(groups, std::vector<std::string>{"IDI_ICON1"});
  // What Qt does for the window class: the icon by name from the exe.
  HICON by_name = static_cast<HICON>(
      LoadImageW(exe.module(), L"IDI_ICON1", IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_DEFAULTCOLOR));
  EXPECT_NE(by_name, nullptr);
  if (by_name) DestroyIcon(by_name);

  // The group directory: a 6-byte header, then 14 bytes per image; width 0 means 256.
  const std::string dir = exe.bytes(RT_GROUP_ICON, L"IDI_ICON1");
  ASSERT_GE(dir.size(), 6u);
  const auto count = static_cast<std::uint8_t>(dir[4]) | static_cast<std::uint8_t>(dir[5]) << 8;
  ASSERT_EQ(dir.size(), 6u + 14u * count);
  std::set<int> sizes;
  for (int i = 0; i < count; ++i) {
    const int w = static_cast<std::uint8_t>(dir[6 + 14 * i]);
    const int h = static_cast<std::uint8_t>(dir[6 + 14 * i + 1]);
    EXPECT_EQ(w, h);
    sizes.insert(w == 0 ? 256 : w);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
}

}  // namespace
}  // namespace orvelvpn::test
