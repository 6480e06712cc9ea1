#include "app/korvel_app.h"

#include "slicing/field_path.h"
#include "slicing/paths.h"

#include <QDir>
#include <QLineEdit>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

// The chosen path goes into the field as the dialog returns it, in the
// platform's own separators (Qt's dialogs answer with "/" on Windows too),
// so the list never mixes "/" and "\"; the slicing run reads the field
// again, so later typing wins.

// The six usual patterns first, then the other formats the source opens in
// this build; "All files" still offers anything, since sources are
// recognised by their content.
const QString source_filters = "Image files (*.jpg *.jpeg *.png *.bmp *.tiff *.gif"
                               " *.tif *.webp *.pbm *.pgm *.ppm *.pnm *.pam *.qoi *.tga *.ico *.cur *.xbm *.xpm"
                               " *.icns *.psd *.psb *.pcx *.sgi *.rgb *.rgba *.bw *.ras *.sun"
                               " *.dds *.fits *.fit *.fts"
#if KORVEL_READS_HEIF
                               " *.heic *.heif *.avif"
#endif
#if KORVEL_READS_JPEG_XL
                               " *.jxl"
#endif
#if KORVEL_READS_JPEG2000
                               " *.jp2 *.j2k *.j2c *.jpf"
#endif
                               ")"
                               ";;All files (*.*)";

namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// The path the field names, made absolute from the current folder as the
// run would take it; empty for an empty field.
fs::path absolute_path_in(const QLineEdit* field)
{
    const QString text = korvel::field_path(field->text());
    if (text.isEmpty())
        return {};
    std::error_code ec;
    fs::path path = fs::absolute(korvel::to_path(text), ec);
    return ec ? fs::path() : path;
}

QString shown(const fs::path& folder)
{
    return QDir::toNativeSeparators(korvel::to_qstring(folder));
}

QString home_folder()
{
    return QDir::toNativeSeparators(QDir::homePath());
}

// The source chooser opens beside the source named, else where the last
// one was chosen, else among the user's pictures.
QString source_start_folder(const QLineEdit* field, const QString& last_source_folder)
{
    const fs::path named = absolute_path_in(field);
    if (is_folder(named.parent_path()))
        return shown(named.parent_path());
    if (is_folder(korvel::to_path(last_source_folder)))
        return last_source_folder;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (is_folder(korvel::to_path(pictures)))
        return QDir::toNativeSeparators(pictures);
    return home_folder();
}

// The output chooser opens at the folder named or, since a run makes the
// folders missing, at the nearest one above it that exists.
QString output_start_folder(const QLineEdit* field)
{
    fs::path folder = absolute_path_in(field);
    for (; !folder.empty(); folder = folder.parent_path()) {
        if (is_folder(folder))
            return shown(folder);
        if (!folder.has_relative_path())
            break;
    }
    return home_folder();
}

}  // namespace

void KorvelApp::browse_source()
{
    const QString path = QDir::toNativeSeparators(
        dialogs.choose_file("选择源图像", source_filters, source_start_folder(source_entry, last_source_folder)));
    if (path.isEmpty())
        return;
    source_entry->setText(path);
    source_image_path = path;
    std::error_code ec;
    last_source_folder = shown(fs::absolute(korvel::to_path(path), ec).parent_path());
}

void KorvelApp::browse_output()
{
    const QString path = QDir::toNativeSeparators(dialogs.choose_folder("选择输出目录", output_start_folder(output_entry)));
    if (path.isEmpty())
        return;
    output_entry->setText(path);
    output_dir = path;
}
