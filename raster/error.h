#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace raster {

// Every failure of the image library is one of these kinds; the kind decides
// the fixed opening words of the description shown to the user.
enum class ErrorKind {
    unknown_format,  // no reader recognises the content
    unsupported,     // a layout or feature we cannot read or store
    truncated,       // the data ends early
    corrupt,         // the data is damaged
    too_large,       // more pixels than memory can hold
    io,              // the file system refused a read or write
};

// Short English name of a kind, for the failure trace.
std::string_view kind_name(ErrorKind kind);

// Every codec words its descriptions in one form: what it was working on,
// then ": " and the detail. A file being read is "<format> '<file>'" (e.g.
// "PNG 'a.png'"; just "'<file>'" while no reader has recognised the
// content), a tile being written "<format> tile" (e.g. "JPEG tile"). These
// return that opening; the memory check takes it as its source.
std::string about_file(std::string_view format, const std::string& name);
std::string about_tile(std::string_view format);

class Error : public std::runtime_error {
public:
    // what() is the user-facing description (UTF-8): a fixed text for the
    // kind, then ": " and the detail.
    Error(ErrorKind kind, const std::string& detail);

    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

// Thrown by a decode that was asked to stop before its end (SourceImage::
// stop): nothing is wrong with the file, and nothing is to be shown.
class Stopped : public std::exception {
public:
    const char* what() const noexcept override { return "the decode was stopped"; }
};

}  // namespace raster
