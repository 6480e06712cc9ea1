#include "app/korvel_app.h"

#include <QDir>
#include <QLineEdit>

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

void KorvelApp::browse_source()
{
    const QString path = QDir::toNativeSeparators(dialogs.choose_file("选择源图像", source_filters));
    if (path.isEmpty())
        return;
    source_entry->setText(path);
    source_image_path = path;
}

void KorvelApp::browse_output()
{
    const QString path = QDir::toNativeSeparators(dialogs.choose_folder("选择输出目录"));
    if (path.isEmpty())
        return;
    output_entry->setText(path);
    output_dir = path;
}
