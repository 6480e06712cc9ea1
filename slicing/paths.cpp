#include "slicing/paths.h"

#include <QDir>
#include <QFile>

namespace korvel {

std::filesystem::path to_path(const QString& text)
{
#ifdef _WIN32
    // Built from the native string type, so the units are taken as they are
    // instead of being converted (which would refuse a lone surrogate).
    return std::filesystem::path(text.toStdWString());
#else
    // QFile::encodeName is the encoding Qt itself uses for file names, and
    // it never throws on text that is not valid Unicode.
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

QString to_qstring(const std::filesystem::path& path)
{
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

QString join_path(const QString& folder, const QString& name)
{
#ifdef _WIN32
    // A name opening with two separators names a server (\\server\share,
    // \\?\C:): MSVC's library takes that as a root name, so the name
    // replaces the folder, while MinGW's keeps the folder's drive. Spelt out
    // here so both builds follow MSVC.
    auto separator = [](QChar c) { return c == '\\' || c == '/'; };
    if (name.size() > 2 && separator(name[0]) && separator(name[1]) && !separator(name[2]))
        return name;
#endif
    return to_qstring(to_path(folder) / to_path(name));
}

QString default_output_dir()
{
    return join_path(join_path(QDir::toNativeSeparators(QDir::homePath()), "Desktop"), "SlicedImages");
}

}  // namespace korvel
