// What Windows reads from korvel.exe itself without running it: a GUI
// program (no console window), its version, its icon and its manifest.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// korvel.exe of the same build: app\korvel.exe beside this program's tests\.
std::wstring program_path()
{
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return self.substr(0, self.find_last_of(L'\\')) + L"\\..\\app\\korvel.exe";
}
const std::wstring korvel_exe = program_path();

// korvel.exe loaded as data, as Explorer reads it.
class ProgramImage {
public:
    ProgramImage()
        : module_(LoadLibraryExW(korvel_exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~ProgramImage()
    {
        if (module_)
            FreeLibrary(module_);
    }
    HMODULE get() const { return module_; }

    std::string resource(LPCWSTR type, LPCWSTR name) const
    {
        HRSRC found = FindResourceW(module_, name, type);
        if (!found)
            return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const char* data = static_cast<const char*>(LockResource(loaded));
        return std::string(data, SizeofResource(module_, found));
    }

private:
    HMODULE module_;
};

TEST(WindowsProgram, IsAGuiProgramWithVersionIconAndManifest)
{
    // The PE header's subsystem: a GUI program opens no console window.
    HMODULE plain = LoadLibraryExW(korvel_exe.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(plain, nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(plain);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(plain) + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    FreeLibrary(plain);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(korvel_exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(korvel_exe.c_str(), 0, size, info.data()));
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

    ProgramImage program;
    ASSERT_NE(program.get(), nullptr);
    // The icon group holds every size, the largest 256 x 256.
    for (const int side : {16, 256}) {
        HICON icon = static_cast<HICON>(LoadImageW(program.get(), L"IDI_KORVEL", IMAGE_ICON, side, side, 0));
        ASSERT_NE(icon, nullptr) << side;
        ICONINFO icon_info{};
        ASSERT_TRUE(GetIconInfo(icon, &icon_info));
        BITMAP bitmap{};
        GetObjectW(icon_info.hbmColor, sizeof(bitmap), &bitmap);
        EXPECT_EQ(bitmap.bmWidth, side);
        DeleteObject(icon_info.hbmColor);
        DeleteObject(icon_info.hbmMask);
        DestroyIcon(icon);
    }

    // Long paths, the common controls' current look, and no DPI setting of
    // its own: Qt sets DPI awareness at start-up.
    const std::string manifest = program.resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos);
}

// CI runs the suite under two Windows locales; this makes sure each run
// really had the ANSI code page it was meant to (936 is GBK, where a narrow
// file name or message would go wrong).
TEST(WindowsProgram, RunsWithTheCodePageAskedFor)
{
    const char* expected = std::getenv("KORVEL_EXPECT_ACP");
    if (!expected)
        GTEST_SKIP() << "KORVEL_EXPECT_ACP is not set: this run asked for no code page";
    EXPECT_EQ(GetACP(), static_cast<UINT>(std::atoi(expected)));
}

}  // namespace
