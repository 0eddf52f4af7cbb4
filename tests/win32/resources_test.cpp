// The resources of the program that ships: version information, icon, the About item's text
// and the manifest, read from Tarven_Velmar_2_0_1.exe itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "res/resource_ids.h"

namespace velmar::win32 {
namespace {

// The build tree's path; a cross build runs under wine, which shows the host's root as Z:.
std::wstring ProgramPath() {
  // The macro holds the program's path as a narrow string. An absolute host path such as
  // /build/x.exe becomes Z:/build/x.exe; any other path is used as it is.
  std::string path = VELMAR_WIN32_EXE;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  // Each byte becomes one wide character, with no code page conversion, so the path has to be
  // plain ASCII.
  return std::wstring(path.begin(), path.end());
}

// Maps the program afresh for each test and unmaps it afterwards.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data only: no code of the program runs and its imports are not resolved, yet the
    // resource functions accept the handle.
    module_ = LoadLibraryExW(ProgramPath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // for null.
    ASSERT_NE(module_, nullptr) << "cannot open " << VELMAR_WIN32_EXE;
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // The bytes of one resource; empty if it is missing.
  std::vector<uint8_t> Resource(const wchar_t* type, const wchar_t* name) const {
    // FindResourceW takes the name before the type, the reverse of this method's parameters.
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    // The locked pointer leads into the mapped module and needs no release. The bytes are copied
    // so that the result does not depend on the mapping.
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module_, found)));
    return std::vector<uint8_t>(data, data + SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, VersionInformationIsTheReleasesInUsEnglishCodePage1252) {
  const std::wstring path = ProgramPath();
  // The version functions open the file by its path and do not use module_.
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block is the fixed, numeric version. The pointer returned leads into info, which must
  // stay alive and unresized while it is used.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word is the major number and the low word the minor, so 0x00010000 is 1.0; the LS
  // half holds the last two numbers. These fields are stored apart from the version strings below,
  // which are expected to read 2.0.1.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0.0.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  struct Translation {
    WORD language, codePage;
  }* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  // Exactly one language and code page pair, 4 bytes; a second pair would make it 8.
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0x0409);
  EXPECT_EQ(translation->codePage, 1252);

  struct Entry {
    const wchar_t* name;
    const wchar_t* value;  // nullptr: present, any text
  } const entries[] = {
      {L"FileDescription", L"Velmar Bootloader Utility"},
      {L"ProductName", L"Velmar Bootloader Utility"},
      {L"FileVersion", L"2.0.1.0"},
      {L"ProductVersion", L"2.0.1.0"},
      {L"InternalName", L"Tarven_Velmar_2_0_1.exe"},
      {L"OriginalFilename", L"Tarven_Velmar_2_0_1.exe"},
      {L"CompanyName", nullptr},
      {L"LegalCopyright", nullptr},
  };
  for (const Entry& entry : entries) {
    // The table's name is the translation pair in hexadecimal: language 0409, then code page 1252,
    // which is 04e4.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904e4\\") + entry.name;
    wchar_t* value = nullptr;
    // Fatal, because value would still be null for a missing key and the lines below build a
    // string from it.
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        << std::string(key.begin(), key.end());
    if (entry.value != nullptr) {
      EXPECT_EQ(std::wstring(value), entry.value) << std::string(key.begin(), key.end());
    } else {
      EXPECT_GT(std::wstring(value).size(), 0u);
    }
  }
}

TEST_F(ProgramResources, IconHas16And32PixelImagesAt24BitsPerPixel) {
#pragma pack(push, 2)
  // Mirrors the entry as stored, 14 bytes. Default alignment would pad it to 16 for the DWORD, and
  // the second entry would be read from the wrong offset.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
  };
  struct GroupHeader {
    WORD reserved, type, count;
  };
#pragma pack(pop)
  const std::vector<uint8_t> group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_APP));
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  GroupHeader header{};
  std::memcpy(&header, group.data(), sizeof(header));
  ASSERT_EQ(header.count, 2);
  // With two images this is 6 + 2 * 14 = 34 bytes, so nothing may follow the last entry.
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 2 * sizeof(GroupEntry));
  std::vector<int> sizes;
  for (int i = 0; i < header.count; ++i) {
    GroupEntry entry{};
    // Entries start at offsets 6 and 20, which are not aligned for a DWORD; hence a copy instead
    // of a cast.
    std::memcpy(&entry, group.data() + sizeof(GroupHeader) + i * sizeof(GroupEntry), sizeof(entry));
    sizes.push_back(entry.width);
    EXPECT_EQ(entry.height, entry.width);
    // The image itself says how many bits a pixel has.
    const std::vector<uint8_t> image = Resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
    ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER bitmap{};
    std::memcpy(&bitmap, image.data(), sizeof(bitmap));
    EXPECT_EQ(bitmap.biBitCount, 24) << entry.width << " pixels";
    // Only the width is compared: in an icon the header's height counts the colour image and its
    // mask together, twice the visible height.
    EXPECT_EQ(bitmap.biWidth, entry.width);
  }
  // Sorted so that the order of the images in the group does not matter.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 32}));
}

TEST_F(ProgramResources, AboutMenuTextIsInTheStringTable) {
  wchar_t text[64] = {};
  // LoadStringW returns the number of characters copied, and 0 when the string does not exist.
  ASSERT_GT(LoadStringW(module_, IDS_ABOUT_MENU, text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"&About...");
}

TEST_F(ProgramResources, ManifestAsksForThemedControlsPerMonitorDpiAndTheInvokersRights) {
  // 24 is the resource type of a manifest, and 1 the name under which a program carries its own.
  const std::vector<uint8_t> bytes = Resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(bytes.empty()) << "no manifest";
  const std::string manifest(bytes.begin(), bytes.end());
  for (const char* part :
       {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
        "PerMonitorV2</dpiAwareness>",
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm"
        "</dpiAware>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"}) {
    // The parts are matched as exact text, so a change of spacing or attribute order in the
    // manifest fails too. Each missing part is reported by itself.
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace velmar::win32
