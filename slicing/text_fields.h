#pragma once

#include "slicing/text_core.h"

#include <QString>

#include <cstdint>
#include <string_view>

namespace korvel {

// The QString faces of the rules in text_core.h.

// The UTF-16 units of `text`, valid as long as `text` is unchanged.
inline std::u16string_view utf16_view(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// Text with leading and trailing white space removed, white space being the
// fixed Unicode set of text_core.cpp (not QString::trimmed's idea of it);
// inner white space stays.
QString trimmed_text(const QString& text);

// See read_tile_size(std::u16string_view).
std::uint64_t read_tile_size(const QString& text);

}  // namespace korvel
