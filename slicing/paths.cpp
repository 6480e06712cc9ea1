#include "slicing/paths.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include <windows.h>
#endif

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

QString system_error_text(const std::error_code& error)
{
#ifdef _WIN32
    if (error.category() == std::system_category()) {
        wchar_t* text = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length > 0) {
            QString message = QString::fromWCharArray(text, static_cast<qsizetype>(length));
            LocalFree(text);
            while (message.endsWith('\r') || message.endsWith('\n') || message.endsWith(' '))
                message.chop(1);
            return message;
        }
    }
#endif
    return QString::fromLocal8Bit(error.message());
}

}  // namespace korvel
