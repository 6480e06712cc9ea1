#include "raster/decoders/decoder.h"

#include "raster/source.h"

#include "raster/error.h"
#include "raster/limits.h"
#include "raster/memory/memory.h"

#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

namespace raster {
namespace {

bool has_alpha(QImage::Format format)
{
    return QImage::toPixelFormat(format).alphaUsage() == QPixelFormat::UsesAlpha;
}

Image empty_like(const QImage& q, Layout layout, int depth)
{
    return Image::blank(q.width(), q.height(), layout, depth);
}

Image from_indexed(const QImage& source)
{
    const QImage q = source.format() == QImage::Format_Indexed8 ? source
                                                                : source.convertToFormat(QImage::Format_Indexed8);
    int needed = q.colorCount();
    for (int y = 0; y < q.height(); ++y) {
        const uchar* line = q.constScanLine(y);
        needed = std::max(needed, int{*std::max_element(line, line + q.width())} + 1);
    }
    const int depth = needed <= 2 ? 1 : needed <= 4 ? 2 : needed <= 16 ? 4 : 8;
    Image image = empty_like(q, Layout::palette, depth);
    for (const QRgb colour : q.colorTable())
        image.palette.push_back({static_cast<std::uint8_t>(qRed(colour)), static_cast<std::uint8_t>(qGreen(colour)),
                                 static_cast<std::uint8_t>(qBlue(colour)), static_cast<std::uint8_t>(qAlpha(colour))});
    // Indices past the file's palette show as opaque black, as Qt draws
    // them; the entries make every tile a valid PNG.
    image.palette.resize(static_cast<std::size_t>(needed));
    for (int y = 0; y < q.height(); ++y)
        std::copy_n(q.constScanLine(y), q.width(), image.row(y));
    return image;
}

// 8-bit formats Qt lays out as our rows: RGB888 or RGBA8888 (unpremultiplied).
Image from_bytes(const QImage& source, QImage::Format format, Layout layout)
{
    const QImage q = source.convertToFormat(format);
    Image image = empty_like(q, layout, 8);
    for (int y = 0; y < q.height(); ++y)
        std::copy_n(q.constScanLine(y), image.row_bytes(), image.row(y));
    return image;
}

// Grayscale16, RGBX64 and RGBA64 hold native 16-bit words; we keep
// big-endian samples and drop the X of RGBX64.
Image from_words(const QImage& source, QImage::Format format, Layout layout)
{
    const QImage q = source.convertToFormat(format);
    const int per_pixel = format == QImage::Format_Grayscale16 ? 1 : 4;
    const int kept = channel_count(layout);
    Image image = empty_like(q, layout, 16);
    for (int y = 0; y < q.height(); ++y) {
        const auto* in = reinterpret_cast<const quint16*>(q.constScanLine(y));
        std::uint8_t* out = image.row(y);
        for (int x = 0; x < q.width(); ++x, in += per_pixel)
            for (int c = 0; c < kept; ++c) {
                *out++ = static_cast<std::uint8_t>(in[c] >> 8);
                *out++ = static_cast<std::uint8_t>(in[c] & 0xff);
            }
    }
    return image;
}

Image to_raster(const QImage& q)
{
    switch (q.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8:
        if (q.colorCount() > 0)
            return from_indexed(q);
        break;
    case QImage::Format_Grayscale8:
        return from_bytes(q, QImage::Format_Grayscale8, Layout::grey);
    case QImage::Format_Grayscale16:
        return from_words(q, QImage::Format_Grayscale16, Layout::grey);
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return from_words(q, QImage::Format_RGBA64, Layout::rgba);
    case QImage::Format_RGBX64:
    case QImage::Format_BGR30:
    case QImage::Format_RGB30:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBX32FPx4:
        return from_words(q, QImage::Format_RGBX64, Layout::rgb);
    default:
        break;
    }
    if (has_alpha(q.format()))
        return from_bytes(q, QImage::Format_RGBA8888, Layout::rgba);
    return from_bytes(q, QImage::Format_RGB888, Layout::rgb);
}

// The one place a Qt reader's failure becomes a kind: its error code, and
// for data it could not read, whether it had used up the file. A reader that
// wanted more than the file holds found it cut short; one that stopped
// before the end found damage. (Qt's handlers give no reason of their own:
// every failed read reports "Unable to read image data".)
ErrorKind kind_of(QImageReader::ImageReaderError error, bool file_used_up)
{
    switch (error) {
    case QImageReader::DeviceError: return ErrorKind::io;
    case QImageReader::InvalidDataError: return file_used_up ? ErrorKind::truncated : ErrorKind::corrupt;
    default: return ErrorKind::corrupt;
    }
}

class QtDecoder final : public Decoder {
public:
    QtDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        if (!device_.open(file_.get(), QIODevice::ReadOnly))
            throw Error(ErrorKind::io, about_file({}, name_) + ": " + device_.errorString().toStdString());
        reader_.setDevice(&device_);
        reader_.setDecideFormatFromContent(true);
        reader_.setAutoTransform(false);
        if (!reader_.canRead() || reader_.format().isEmpty())
            throw Error(ErrorKind::unknown_format, about_file({}, name_));
        format = reader_.format().toUpper().toStdString();
        const QSize size = reader_.size();
        if (size.isValid() && !size.isEmpty()) {
            width = size.width();
            height = size.height();
            return;
        }
        // No size from the header: the reader finds it by reading the image.
        // Where the format keeps its size in the header, the header is what
        // failed, and the file is refused now; a format that keeps it
        // elsewhere (ICNS) was recognised, and its damage waits for decode().
        const bool size_in_header = reader_.supportsOption(QImageIOHandler::Size);
        try {
            early_ = read();
            width = early_->width();
            height = early_->height();
            return;
        } catch (const Error&) {
            if (size_in_header)
                throw;
            damage_ = std::current_exception();
        }
        // The size stays unknown; one pixel stands in so that the run gets
        // to its first tile, where decode() throws.
        width = 1;
        height = 1;
    }

    Image decode() override
    {
        if (used_)
            used_out_of_turn(name_);
        used_ = true;
        if (damage_)
            std::rethrow_exception(damage_);
        const QImage q = early_ ? *early_ : read();
        if (q.width() != width || q.height() != height)
            throw Error(ErrorKind::corrupt, about_file(format, name_) + ": the image is " + std::to_string(q.width()) +
                                                " x " + std::to_string(q.height()) + " pixels, its header says " +
                                                std::to_string(width) + " x " + std::to_string(height));
        try {
            Image image = to_raster(q);
            const QColorSpace space = q.colorSpace();
            if (space.isValid()) {
                const QByteArray icc = space.iccProfile();
                image.icc_profile.assign(icc.begin(), icc.end());
            }
            return image;
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::too_large, about_file(format, name_) + ": " + std::to_string(width) + " x " +
                                                  std::to_string(height) + " pixels");
        }
    }

private:
    QImage read()
    {
        // QImageReader allocates before it reads a pixel, and with the limit
        // lifted nothing stops it. It chooses the layout while reading, so
        // the worst case is asked for.
        if (width > 0 && height > 0)
            reserve_pixels(width, height, limits::most_bytes_per_pixel, about_file(format, name_));
        // Some readers leave the pixels they never reach as they found the
        // memory: read into an image of the reader's own size and layout,
        // cleared, which the reader takes over instead of allocating one, so
        // those pixels are 0.
        QImage q;
        if (width > 0 && height > 0 && reader_.imageFormat() != QImage::Format_Invalid) {
            q = QImage(static_cast<int>(width), static_cast<int>(height), reader_.imageFormat());
            q.fill(0);
        }
        if (!reader_.read(&q))
            q = QImage();
        if (q.isNull())
            throw Error(kind_of(reader_.error(), device_.atEnd()),
                        about_file(format, name_) + ": " + reader_.errorString().toStdString());
        return q;
    }

    // Destroyed in reverse order: the reader, then the device, then the stream.
    File file_;
    std::string name_;
    QFile device_;
    QImageReader reader_;
    std::optional<QImage> early_;
    std::exception_ptr damage_;
    bool used_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_with_qt(File file, const std::string& name)
{
    return std::make_unique<QtDecoder>(std::move(file), name);
}

// Qt 6.4's default limit is 128 MB per image. QT_IMAGEIO_MAXALLOC, when set,
// overrides this call: QImageReader::allocationLimit() then still reports the
// variable's value, and that limit stays.
void lift_pixel_limits()
{
    QImageReader::setAllocationLimit(0);
}

}  // namespace raster
