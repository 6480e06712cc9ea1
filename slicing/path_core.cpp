/*
 * Converts between UTF-16 text and file-system paths, joins paths and words system errors. On
 * Windows the units are copied one for one; elsewhere a path holds UTF-8, which is decoded to code
 * points and then encoded as UTF-16. The text form of the join converts both parts to paths, lets
 * joined_path() apply the platform's rule and converts the result back.
 */
#include "slicing/path_core.h"

#include "slicing/text_core.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace korvel {

#ifdef _WIN32
// The unit-by-unit copies and the cast of the message buffer below depend on this.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows paths are UTF-16");

std::filesystem::path path_from_utf16(std::u16string_view text)
{
    // Built from the native string type, so the units are taken as they are
    // instead of being converted (which would refuse a lone surrogate).
    return std::filesystem::path(std::wstring(text.begin(), text.end()));
}

std::u16string utf16_from_path(const std::filesystem::path& path)
{
    const std::wstring& native = path.native();
    return std::u16string(native.begin(), native.end());
}
#else
std::filesystem::path path_from_utf16(std::u16string_view text)
{
    return std::filesystem::path(to_utf8(text, 0xfffd));
}

std::u16string utf16_from_path(const std::filesystem::path& path)
{
    const std::string& bytes = path.native();
    std::u32string points;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // Zero marks a byte that cannot start a sequence: a continuation byte, 0xc0 or 0xc1
        // (overlong only), or 0xf5 and up (past U+10FFFF).
        const int length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                                                                       : lead >= 0xf0 && lead < 0xf5 ? 4
                                                                                                     : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        // Checked before the loop, so a sequence cut off at the end is never read past the buffer.
        bool valid = length > 0 && at + length <= bytes.size();
        for (int i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(bytes[at + i]);
            valid = (next & 0xc0) == 0x80;
            // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4e2d.
            c = (c << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        valid = valid && !(length == 3 && c < 0x800) && !(length == 4 && (c < 0x10000 || c > 0x10ffff)) &&
                !(c >= 0xd800 && c <= 0xdfff);
        points.push_back(valid ? c : 0xfffd);
        // A bad sequence advances by one byte only, so valid text after it survives: E4 B8 41
        // gives U+FFFD twice, then 'A'.
        at += valid ? length : 1;
    }
    std::u16string text;
    for (const char32_t c : points) {
        if (c < 0x10000) {
            text.push_back(static_cast<char16_t>(c));
        } else {
            // Splits the 20 bits above 0x10000 into a surrogate pair: U+1F600 leaves 0xf600,
            // giving 0xd83d and 0xde00.
            text.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
            text.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
        }
    }
    return text;
}
#endif

std::filesystem::path joined_path(const std::filesystem::path& folder, const std::filesystem::path& name)
{
#ifdef _WIN32
    // A name opening with two separators names a server (\\server\share,
    // \\?\C:): MSVC's library takes that as a root name, so the name
    // replaces the folder, while MinGW's keeps the folder's drive. Spelt out
    // here so both builds follow MSVC.
    const std::wstring& text = name.native();
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // A third separator means no server is named, so such a name takes the ordinary join.
    if (text.size() > 2 && separator(text[0]) && separator(text[1]) && !separator(text[2]))
        return name;
#endif
    return folder / name;
}

std::string error_message(const std::error_code& error)
{
#ifdef _WIN32
    // Only codes of this category are Windows error codes that FormatMessageW can look up.
    if (error.category() == std::system_category()) {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in `text`, hence
        // the cast; a length of zero falls through to the library's message.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length > 0) {
            std::u16string_view view(reinterpret_cast<const char16_t*>(text), length);
            while (!view.empty() && (view.back() == u'\r' || view.back() == u'\n' || view.back() == u' '))
                view.remove_suffix(1);
            std::string message = to_utf8(view);
            // Freed only after the conversion, since `view` points into this buffer.
            LocalFree(text);
            return message;
        }
    }
#endif
    return error.message();
}

std::u16string join_path(std::u16string_view folder, std::u16string_view name)
{
    return utf16_from_path(joined_path(path_from_utf16(folder), path_from_utf16(name)));
}

}  // namespace korvel
