#pragma once

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h first: it needs FILE and size_t declared.
#include <jpeglib.h>

namespace raster {

// A progressive or multi-scan JPEG is decoded through coefficient arrays of
// the whole image, about 3 bytes a pixel, which libjpeg keeps in memory with
// no way out. This keeps them in sample buffers instead, which a run backs
// with a file when memory is short, and which are checked and refused with
// a message before they are allocated.
class JpegCoefficients {
public:
    // Takes over `info`'s coefficient arrays; call after jpeg_create.
    // `about` (e.g. "JPEG 'name'") opens the message of a refusal.
    void install(jpeg_decompress_struct& info, const std::string& about);

    // Why the arrays could not be had, once libjpeg has been told so.
    std::exception_ptr failure() const { return failure_; }

    JpegCoefficients();
    ~JpegCoefficients();
    JpegCoefficients(const JpegCoefficients&) = delete;
    JpegCoefficients& operator=(const JpegCoefficients&) = delete;

private:
    static jvirt_barray_ptr request(j_common_ptr info, int pool, boolean pre_zero, JDIMENSION blocks_per_row,
                                    JDIMENSION rows, JDIMENSION most_rows_at_once);
    static void realize(j_common_ptr info);
    static JBLOCKARRAY access(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION first_row, JDIMENSION rows,
                              boolean writable);
    bool allocate(j_common_ptr info);

    std::vector<std::unique_ptr<jvirt_barray_control>> arrays_;
    void (*realize_others_)(j_common_ptr) = nullptr;
    std::exception_ptr failure_;
    std::string about_;
};

}  // namespace raster
