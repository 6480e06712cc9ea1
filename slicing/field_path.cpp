/*
 * Trims the typed text and strips one enclosing pair of quotes, except that outside Windows an
 * existing entry whose name really has them wins.
 */
#include "slicing/field_path.h"

#include "slicing/paths.h"
#include "slicing/text_fields.h"

#include <filesystem>
#include <system_error>

namespace korvel {
namespace {

bool is_quoted(const QString& text)
{
    // The size test comes first because front() and back() need a non-empty text.
    return text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.count('"') == 2;
}

#ifndef _WIN32
bool names_something(const QString& text)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(to_path(text), ec));
}
#endif

}  // namespace

QString field_path(const QString& text)
{
    const QString trimmed = trimmed_text(text);
    if (!is_quoted(trimmed))
        return trimmed;
#ifndef _WIN32
    if (names_something(trimmed))
        return trimmed;
#endif
    return trimmed.mid(1, trimmed.size() - 2);
}

}  // namespace korvel
