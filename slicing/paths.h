#pragma once

#include <QString>

#include <filesystem>

namespace korvel {

// The one place where text of the form becomes a file-system path and back.
// On Windows the path holds the UTF-16 units as they are (lone surrogates
// included), so no ANSI code page is ever involved; elsewhere Qt's own
// file-name encoding is used.
std::filesystem::path to_path(const QString& text);
QString to_qstring(const std::filesystem::path& path);

// A file name joined to a folder by the platform's rule: one separator, none
// added when the folder already ends in one; a name that is itself absolute
// (or, on Windows, names a drive or a server) replaces the folder.
QString join_path(const QString& folder, const QString& name);

// The home folder joined with "Desktop" and "SlicedImages", in the
// platform's own separators.
QString default_output_dir();

}  // namespace korvel
