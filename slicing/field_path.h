#pragma once

#include <QString>

namespace korvel {

// The path that the source or the output field stands for: its trimmed
// text, or the text between the quotes where the trimmed text is quoted (it
// opens and closes with '"' and has no other), as Windows Explorer's "copy
// as path" gives it. A Windows name cannot hold '"', so there the quotes
// always go; elsewhere they go only when nothing, not even a dangling
// symbolic link, is at the text as typed (relative to the current folder).
QString field_path(const QString& text);

}  // namespace korvel
