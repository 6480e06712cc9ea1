#include "slicing/text_fields.h"

namespace korvel {

QString trimmed_text(const QString& text)
{
    const std::u16string_view whole = utf16_view(text);
    const std::u16string_view trimmed = trimmed_text(whole);
    return text.mid(trimmed.data() - whole.data(), static_cast<qsizetype>(trimmed.size()));
}

std::uint64_t read_tile_size(const QString& text)
{
    return read_tile_size(utf16_view(text));
}

}  // namespace korvel
