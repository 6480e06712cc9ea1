#pragma once

// Text of the form as a file-system path and back, with no Qt, so that the
// Windows rules build and are tested with any toolchain (the Windows check
// cross-compiles them). slicing/paths.h puts the QString faces on them.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel {

// On Windows the path is built from the UTF-16 units as they are (lone
// surrogates included), so no ANSI code page is ever involved. Elsewhere the
// path is the UTF-8 of the text, a lone surrogate written as U+FFFD.
std::filesystem::path path_from_utf16(std::u16string_view text);

// The inverse: on Windows the native UTF-16 as it is; elsewhere the UTF-8
// bytes decoded, each byte of an invalid sequence read as U+FFFD.
std::u16string utf16_from_path(const std::filesystem::path& path);

// A file name joined to a folder by the platform's rule: one separator,
// none added when the folder already ends in one; a name that is itself
// absolute (or, on Windows, names a drive or a server) replaces the folder.
std::filesystem::path joined_path(const std::filesystem::path& folder, const std::filesystem::path& name);
std::u16string join_path(std::u16string_view folder, std::u16string_view name);

// The system's description of a failure, as UTF-8. On Windows
// std::error_code::message() of a system error is in the ANSI code page
// (GBK on Chinese Windows), which would show as mojibake.
std::string error_message(const std::error_code& error);

}  // namespace korvel
