// korvel.exe's resources (app/korvel.rc.in), linked into this test program
// by the same .rc: the version Explorer shows and the icon group.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(Resources, VersionAndIconAreReadable)
{
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(self.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD((KORVEL_VERSION_MAJOR << 16) | KORVEL_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(KORVEL_VERSION_PATCH << 16));
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

    const struct {
        const wchar_t* key;
        std::wstring value;
    } strings[] = {
        {L"\\StringFileInfo\\080404B0\\ProductName", L"Korvel"},
        {L"\\StringFileInfo\\080404B0\\OriginalFilename", L"korvel.exe"},
        {L"\\StringFileInfo\\080404B0\\ProductVersion", KORVEL_VERSION_TEXT},
    };
    for (const auto& s : strings) {
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), s.key, reinterpret_cast<void**>(&value), &length));
        EXPECT_EQ(std::wstring(value), s.value);
    }

    // The icon group holds every size, the largest 256 x 256.
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), L"IDI_KORVEL", IMAGE_ICON, 256, 256, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr);
    ICONINFO icon_info{};
    ASSERT_TRUE(GetIconInfo(icon, &icon_info));
    BITMAP bitmap{};
    GetObjectW(icon_info.hbmColor, sizeof(bitmap), &bitmap);
    EXPECT_EQ(bitmap.bmWidth, 256);
    DeleteObject(icon_info.hbmColor);
    DeleteObject(icon_info.hbmMask);
    DestroyIcon(icon);
    EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), L"IDI_KORVEL", IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR), nullptr);
}

// The check runs these tests under two Windows locales; this one makes sure
// each run really had the ANSI code page it was meant to (936 is GBK, where
// a narrow file name or message would go wrong).
TEST(Locale, RunsWithTheCodePageAskedFor)
{
    const char* expected = std::getenv("KORVEL_EXPECT_ACP");
    if (!expected)
        GTEST_SKIP() << "KORVEL_EXPECT_ACP is not set";
    EXPECT_EQ(GetACP(), static_cast<UINT>(std::atoi(expected)));
}

}  // namespace
