#include "raster/png_rows.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace raster {
namespace {

enum Filter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Written without branches so that the compiler can vectorise it.
int paeth_predictor(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int b_or_c = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : b_or_c;
}

// Filters `row` against `prior` (all zero for the first row) into `out`.
// One loop per filter, so that the compiler can vectorise them.
template <Filter filter>
void apply(const std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t bpp, std::uint8_t* out)
{
    for (std::size_t i = 0; i < length; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prior[i];
        int predicted = 0;
        if constexpr (filter == sub)
            predicted = a;
        else if constexpr (filter == up)
            predicted = b;
        else if constexpr (filter == average)
            predicted = (a + b) / 2;
        else if constexpr (filter == paeth)
            predicted = paeth_predictor(a, b, i >= bpp ? prior[i - bpp] : 0);
        out[i] = static_cast<std::uint8_t>(row[i] - predicted);
    }
}

using Apply = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
constexpr std::array<Apply, 5> filters = {apply<none>, apply<sub>, apply<up>, apply<average>, apply<paeth>};

// What a filtered row would cost an ideal order-0 coder, in bits:
// n log2 n - sum of c log2 c over the byte counts c. It predicts deflate's
// output better than libpng's sum of absolute values, for little more work.
class EntropyEstimate {
public:
    explicit EntropyEstimate(std::size_t length) : table_(length + 1)
    {
        for (std::size_t c = 1; c <= length; ++c)
            table_[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    }

    double bits(const std::uint8_t* data, std::size_t length) const
    {
        std::array<std::uint32_t, 256> counts{};
        for (std::size_t i = 0; i < length; ++i)
            ++counts[data[i]];
        double sum = 0;
        for (std::uint32_t count : counts)
            sum += table_[count];
        return table_[length] - sum;
    }

private:
    std::vector<double> table_;
};

// One row as PNG stores it: sub-byte samples packed, high bits first.
void pack_row(const Image& image, std::int64_t y, std::uint8_t* out, std::size_t packed_length)
{
    const std::uint8_t* samples = image.row(y);
    if (image.depth >= 8) {
        std::memcpy(out, samples, packed_length);
        return;
    }
    std::memset(out, 0, packed_length);
    const int per_byte = 8 / image.depth;
    for (std::int64_t x = 0; x < image.width; ++x) {
        const int shift = 8 - image.depth * (1 + static_cast<int>(x % per_byte));
        out[x / per_byte] |= static_cast<std::uint8_t>(samples[x] << shift);
    }
}

}  // namespace

std::vector<std::uint8_t> filtered_rows(const Image& image)
{
    const std::size_t bits_per_pixel = static_cast<std::size_t>(channel_count(image.layout)) * image.depth;
    const std::size_t length = (static_cast<std::size_t>(image.width) * bits_per_pixel + 7) / 8;
    const std::size_t bpp = std::max<std::size_t>(1, bits_per_pixel / 8);
    const bool adaptive = image.layout != Layout::palette && image.depth >= 8;

    std::vector<std::uint8_t> out(static_cast<std::size_t>(image.height) * (length + 1));
    std::vector<std::uint8_t> current(length), prior(length, 0);
    std::array<std::vector<std::uint8_t>, 5> trial;
    std::optional<EntropyEstimate> estimate;
    if (adaptive) {
        for (auto& candidate : trial)
            candidate.resize(length);
        estimate.emplace(length);
    }

    for (std::int64_t y = 0; y < image.height; ++y) {
        pack_row(image, y, current.data(), length);
        std::uint8_t* line = out.data() + static_cast<std::size_t>(y) * (length + 1);
        if (!adaptive) {
            line[0] = none;
            std::memcpy(line + 1, current.data(), length);
        } else {
            Filter best = none;
            double best_bits = 0;
            for (std::uint8_t filter = none; filter <= paeth; ++filter) {
                filters[filter](current.data(), prior.data(), length, bpp, trial[filter].data());
                const double bits = estimate->bits(trial[filter].data(), length);
                if (filter == none || bits < best_bits) {
                    best_bits = bits;
                    best = static_cast<Filter>(filter);
                }
            }
            line[0] = best;
            std::memcpy(line + 1, trial[best].data(), length);
        }
        current.swap(prior);
    }
    return out;
}

}  // namespace raster
