#pragma once

#include "slicing/path_core.h"

#include <QString>

#include <filesystem>

namespace korvel {

// The one place where text of the form becomes a file-system path and back.
// On Windows the path is built from UTF-16 (path_from_utf16), so no ANSI
// code page is involved; elsewhere Qt's own file-name encoding is used.
std::filesystem::path to_path(const QString& text);
QString to_qstring(const std::filesystem::path& path);

// join_path of path_core.h on the form's text.
QString join_path(const QString& folder, const QString& name);

// The home folder joined with "Desktop" and "SlicedImages", in the
// platform's own separators.
QString default_output_dir();

}  // namespace korvel
