/*
 * Keeps libjpeg's whole-image coefficient arrays in raster::Samples by replacing three entries of
 * its memory manager. A request only records an array's size, realizing allocates all pending
 * arrays together, and access then hands out pointers to their rows. The static callbacks find
 * their object through client_data, so nothing else may use that field while the arrays are in
 * use.
 */
#include "raster/decoders/jpeg_coefficients.h"

#include "raster/image.h"
#include "raster/memory/memory.h"

#include <cstdint>
#include <cstring>

#include <jerror.h>

// libjpeg leaves this type to its memory manager; here it is ours.
struct jvirt_barray_control {
    JDIMENSION rows = 0;
    JDIMENSION blocks_per_row = 0;
    bool pre_zero = false;
    raster::Samples storage;
    std::vector<JBLOCKROW> row_starts;
};

namespace raster {

namespace {

JpegCoefficients& owner(j_common_ptr info)
{
    return *static_cast<JpegCoefficients*>(info->client_data);
}

}  // namespace

JpegCoefficients::JpegCoefficients() = default;
JpegCoefficients::~JpegCoefficients() = default;

void JpegCoefficients::install(jpeg_decompress_struct& info, const std::string& about)
{
    about_ = about;
    info.client_data = this;
    // Saved before the entry is replaced, or realize would call itself; libjpeg's own version
    // still has to allocate its virtual sample arrays.
    realize_others_ = info.mem->realize_virt_arrays;
    info.mem->request_virt_barray = request;
    info.mem->realize_virt_arrays = realize;
    info.mem->access_virt_barray = access;
}

// These three are called from inside libjpeg: no exception may leave them,
// and a failure is reported through its error manager, which jumps out,
// only once no object with a destructor is left in the frame.

jvirt_barray_ptr JpegCoefficients::request(j_common_ptr info, int pool, boolean pre_zero, JDIMENSION blocks_per_row,
                                           JDIMENSION rows, JDIMENSION)
{
    if (pool != JPOOL_IMAGE)
        ERREXIT1(info, JERR_BAD_POOL_ID, pool);
    jvirt_barray_ptr array = nullptr;
    try {
        auto made = std::make_unique<jvirt_barray_control>();
        made->rows = rows;
        made->blocks_per_row = blocks_per_row;
        made->pre_zero = pre_zero;
        owner(info).arrays_.push_back(std::move(made));
        // Stays valid as arrays_ grows, since the vector moves the owning pointers and not the
        // structs.
        array = owner(info).arrays_.back().get();
    } catch (...) {
    }
    if (!array)
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    return array;
}

void JpegCoefficients::realize(j_common_ptr info)
{
    JpegCoefficients& self = owner(info);
    self.realize_others_(info);
    if (!self.allocate(info))
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
}

bool JpegCoefficients::allocate(j_common_ptr info)
{
    try {
        std::uint64_t bytes = 0;
        // Arrays that already have storage are neither counted nor allocated again, so a repeated
        // realize keeps their contents.
        for (const auto& array : arrays_)
            if (array->storage.empty())
                bytes += std::uint64_t{array->rows} * array->blocks_per_row * sizeof(JBLOCK);
        const auto* image = reinterpret_cast<j_decompress_ptr>(info);
        reserve_sample_bytes(bytes, image->image_width, image->image_height, about_);
        for (const auto& array : arrays_) {
            if (!array->storage.empty())
                continue;
            const std::size_t row_bytes = std::size_t{array->blocks_per_row} * sizeof(JBLOCK);
            array->storage.resize(row_bytes * array->rows);
            if (array->pre_zero)
                std::memset(array->storage.data(), 0, array->storage.size());
            array->row_starts.resize(array->rows);
            // A JBLOCK is 64 two-byte coefficients, 128 bytes: with 500 blocks per row, row 2
            // starts at byte 2 * 64000 = 128000.
            for (JDIMENSION row = 0; row < array->rows; ++row)
                array->row_starts[row] = reinterpret_cast<JBLOCKROW>(array->storage.data() + row * row_bytes);
        }
        return true;
    } catch (...) {
        // Kept because the libjpeg error raised next carries only a code; JpegDecoder::fail
        // rethrows this exception instead.
        failure_ = std::current_exception();
        return false;
    }
}

JBLOCKARRAY JpegCoefficients::access(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION first_row,
                                     JDIMENSION rows, boolean)
{
    // Subtracting avoids the overflow first_row + rows could have, and the check before it keeps
    // the difference from wrapping: of 375 rows, 2 from row 374 are refused, as 2 > 1.
    if (array->row_starts.empty() || first_row > array->rows || rows > array->rows - first_row)
        ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
    return array->row_starts.data() + first_row;
}

}  // namespace raster
