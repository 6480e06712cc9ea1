#pragma once

#include <QString>

#include <filesystem>
#include <system_error>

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

// The system's description of a failure. On Windows
// std::error_code::message() of a system error is in the ANSI code page
// (GBK on a Chinese Windows), which would show as mojibake.
QString system_error_text(const std::error_code& error);

}  // namespace korvel
