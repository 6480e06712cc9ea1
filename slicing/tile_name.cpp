/*
 * Collects the non-empty name parts before joining them, so no stray underscore appears; index 0
 * would wrap to the largest 64-bit number.
 */
#include "slicing/tile_name.h"

#include <QStringList>

namespace korvel {

QString tile_name(const QString& prefix, const QString& suffix, std::uint64_t index, const QString& file_format)
{
    QStringList parts;
    if (!prefix.isEmpty())
        parts << prefix;
    parts << QString::number(index - 1);
    if (!suffix.isEmpty())
        parts << suffix;
    return parts.join('_') + '.' + file_format;
}

}  // namespace korvel
