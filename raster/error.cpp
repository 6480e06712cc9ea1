/*
 * Turns an ErrorKind into text and assembles the description an Error carries. The constructor
 * joins the Chinese opening for the kind with the caller's detail, while kind_name gives the
 * English wording separately; about_file and about_tile build the start of such a detail.
 */
#include "raster/error.h"

namespace raster {
namespace {

std::string_view kind_text(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::unknown_format: return "无法识别的图像格式";
    case ErrorKind::unsupported: return "不支持的图像格式或像素格式";
    case ErrorKind::truncated: return "图像数据不完整（文件被截断）";
    case ErrorKind::corrupt: return "图像数据已损坏";
    case ErrorKind::too_large: return "图像过大，内存不足";
    case ErrorKind::io: return "文件读写失败";
    }
    // Reached only by a value outside the enumerators; with no default in the switch, compilers
    // can warn about a kind that lacks a case.
    return "未知错误";
}

}  // namespace

std::string_view kind_name(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::unknown_format: return "unknown format";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::truncated: return "truncated data";
    case ErrorKind::corrupt: return "corrupt data";
    case ErrorKind::too_large: return "too large";
    case ErrorKind::io: return "i/o";
    }
    return "unknown";
}

std::string about_file(std::string_view format, const std::string& name)
{
    return (format.empty() ? "'" : std::string(format) + " '") + name + "'";
}

std::string about_tile(std::string_view format)
{
    return std::string(format) + " tile";
}

Error::Error(ErrorKind kind, const std::string& detail)
    : std::runtime_error(std::string(kind_text(kind)) + ": " + detail), kind_(kind)
{
}

}  // namespace raster
