#include "slicing/paths.h"

#include "slicing/text_fields.h"

#include <QDir>
#include <QFile>

namespace korvel {

std::filesystem::path to_path(const QString& text)
{
#ifdef _WIN32
    return path_from_utf16(utf16_view(text));
#else
    // QFile::encodeName is the encoding Qt itself uses for file names, and
    // it never throws on text that is not valid Unicode.
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

QString to_qstring(const std::filesystem::path& path)
{
#ifdef _WIN32
    const std::u16string text = utf16_from_path(path);
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

QString join_path(const QString& folder, const QString& name)
{
    return to_qstring(joined_path(to_path(folder), to_path(name)));
}

QString default_output_dir()
{
    return join_path(join_path(QDir::toNativeSeparators(QDir::homePath()), "Desktop"), "SlicedImages");
}

}  // namespace korvel
