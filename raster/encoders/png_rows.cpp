#include "raster/encoders/png_rows.h"

#include "raster/encoders/png_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace raster {
namespace {

using namespace png_format;

template <Filter filter>
std::uint8_t filtered(int x, int a, int b, int c)
{
    int predicted = 0;
    if constexpr (filter == sub)
        predicted = a;
    else if constexpr (filter == up)
        predicted = b;
    else if constexpr (filter == average)
        predicted = (a + b) / 2;
    else if constexpr (filter == paeth)
        predicted = paeth_predictor(a, b, c);
    return static_cast<std::uint8_t>(x - predicted);
}

// Filters `row` against `prior` (all zero for the first row) into `out`.
// The first pixel, which has no left neighbour, goes on its own, so that
// the main loop has no branch and the compiler can vectorise it.
template <Filter filter>
void apply(const std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t bpp, std::uint8_t* out)
{
    const std::size_t head = std::min(bpp, length);
    for (std::size_t i = 0; i < head; ++i)
        out[i] = filtered<filter>(row[i], 0, prior[i], 0);
    for (std::size_t i = head; i < length; ++i)
        out[i] = filtered<filter>(row[i], row[i - bpp], prior[i], prior[i - bpp]);
}

using Apply = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
constexpr std::array<Apply, 5> filters = {apply<none>, apply<sub>, apply<up>, apply<average>, apply<paeth>};

// Chooses a row's filter by what its output would cost an order-0 coder, in
// bits. The first row is costed by its own byte counts c (n log2 n - sum of
// c log2 c); every later one by what its bytes would cost coded as the rows
// chosen before it in the tile, -log2 of each value's frequency there, as
// deflate codes a block of many rows with one code. A row's few hundred
// bytes alone say little about the code: on noisy grey rows costing each
// row by itself chose filters whose output took 5% more than libpng's
// choice, where the tile's frequencies take 0.3% less.
//
// Only every fifth byte of a long row is looked at: the choice comes out
// the same for nearly every row of real images (a few hundred bytes more in
// 50 MB of tiles) at a fraction of the work, and only the chosen filter is
// then applied to the whole row. Five is prime to every pixel size (1, 2, 3,
// 4, 6 and 8 bytes), so the samples take in every channel alike.
class FilterChooser {
public:
    explicit FilterChooser(std::size_t length)
        : step_(length >= sampled_from ? 5 : 1), table_((length + step_ - 1) / step_ + 1)
    {
        for (std::size_t c = 1; c < table_.size(); ++c)
            table_[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    }

    Filter choose(const std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t bpp)
    {
        if (length < short_row) {
            const Filter best = least_deviation(row, prior, length, bpp);
            std::array<std::uint8_t, short_row> out;
            filters[best](row, prior, length, bpp, out.data());
            for (std::size_t i = 0; i < length; ++i)
                ++chosen_counts_[out[i]];
            chosen_samples_ += length;
            return best;
        }
        std::array<std::array<std::uint32_t, 256>, 5> counts{};
        auto count = [&counts](int x, int a, int b, int c) {
            ++counts[none][filtered<none>(x, a, b, c)];
            ++counts[sub][filtered<sub>(x, a, b, c)];
            ++counts[up][filtered<up>(x, a, b, c)];
            ++counts[average][filtered<average>(x, a, b, c)];
            ++counts[paeth][filtered<paeth>(x, a, b, c)];
        };
        std::size_t i = 0, samples = 0;
        for (; i < length && i < bpp; i += step_, ++samples)
            count(row[i], 0, prior[i], 0);
        for (; i < length; i += step_, ++samples)
            count(row[i], row[i - bpp], prior[i], prior[i - bpp]);

        std::array<double, 5> bits{};
        if (chosen_samples_ == 0) {
            // The five sums side by side, so that their additions overlap.
            for (std::size_t value = 0; value < 256; ++value)
                for (std::size_t filter = none; filter <= paeth; ++filter)
                    bits[filter] -= table_[counts[filter][value]];
        } else {
            // In integer 1/256 bits, so that the sums vectorise.
            const LogTable& logs = log2_of_half_more();
            const double all = std::log2(static_cast<double>(chosen_samples_) + 128);
            std::array<std::uint32_t, 256> cost;
            for (std::size_t value = 0; value < 256; ++value)
                cost[value] = static_cast<std::uint32_t>((all - logs.of(chosen_counts_[value])) * 256);
            for (std::size_t filter = none; filter <= paeth; ++filter) {
                std::uint64_t sum = 0;
                for (std::size_t value = 0; value < 256; ++value)
                    sum += std::uint64_t{counts[filter][value]} * cost[value];
                bits[filter] = static_cast<double>(sum);
            }
        }
        Filter best = none;
        for (std::uint8_t filter = sub; filter <= paeth; ++filter)
            if (bits[filter] < bits[best])
                best = static_cast<Filter>(filter);
        for (std::size_t value = 0; value < 256; ++value)
            chosen_counts_[value] += counts[best][value];
        chosen_samples_ += samples;
        return best;
    }

    // What the chosen filters' output so far would take Huffman coded,
    // scaled from the bytes looked at to `total` bytes.
    std::size_t huffman_bytes(std::size_t total) const
    {
        return huffman_coded_bytes(chosen_counts_, chosen_samples_, total);
    }

private:
    // Byte counts of a short row say little about its entropy (most values
    // occur once or never), so there the filter is chosen as libpng does:
    // the least sum of the output bytes taken as signed distances from 0.
    static Filter least_deviation(const std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                                  std::size_t bpp)
    {
        std::array<std::uint32_t, 5> sums{};
        auto add = [&sums](int x, int a, int b, int c) {
            auto cost = [](std::uint8_t v) { return static_cast<std::uint32_t>(v < 128 ? v : 256 - v); };
            sums[none] += cost(filtered<none>(x, a, b, c));
            sums[sub] += cost(filtered<sub>(x, a, b, c));
            sums[up] += cost(filtered<up>(x, a, b, c));
            sums[average] += cost(filtered<average>(x, a, b, c));
            sums[paeth] += cost(filtered<paeth>(x, a, b, c));
        };
        std::size_t i = 0;
        for (; i < length && i < bpp; ++i)
            add(row[i], 0, prior[i], 0);
        for (; i < length; ++i)
            add(row[i], row[i - bpp], prior[i], prior[i - bpp]);
        return static_cast<Filter>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    }

    // log2(count + 1/2): a value never seen yet costs a little more than
    // one seen once, never infinitely much. Counts are of bytes looked at
    // in one tile, nearly always below the table's end.
    struct LogTable {
        std::vector<double> logs;
        double of(std::uint64_t count) const
        {
            return count < logs.size() ? logs[count] : std::log2(static_cast<double>(count) + 0.5);
        }
    };
    static const LogTable& log2_of_half_more()
    {
        static const LogTable table = [] {
            LogTable made{std::vector<double>(std::size_t{1} << 16)};
            for (std::size_t c = 0; c < made.logs.size(); ++c)
                made.logs[c] = std::log2(static_cast<double>(c) + 0.5);
            return made;
        }();
        return table;
    }

    static constexpr std::size_t short_row = 128;  // bytes: measured on 32- and 64-px RGB tiles
    static constexpr std::size_t sampled_from = 640;  // bytes: 128 samples or more
    std::size_t step_;
    std::vector<double> table_;
    std::array<std::uint64_t, 256> chosen_counts_{};
    std::uint64_t chosen_samples_ = 0;
};

// One row as PNG stores it: sub-byte samples, one a byte in `samples`,
// packed high bits first.
void pack_row(const std::uint8_t* samples, std::size_t width, int depth, std::uint8_t* out, std::size_t packed_length)
{
    if (depth >= 8) {
        std::memcpy(out, samples, packed_length);
        return;
    }
    std::memset(out, 0, packed_length);
    const std::size_t per_byte = static_cast<std::size_t>(8 / depth);
    for (std::size_t x = 0; x < width; ++x) {
        const int shift = 8 - depth * (1 + static_cast<int>(x % per_byte));
        out[x / per_byte] |= static_cast<std::uint8_t>(samples[x] << shift);
    }
}

}  // namespace

std::size_t huffman_coded_bytes(const std::array<std::uint64_t, 256>& counts, std::uint64_t counted, std::size_t total)
{
    if (counted == 0)
        return 0;
    const double all = static_cast<double>(counted);
    double bits = 0;
    for (const std::uint64_t count : counts)
        if (count != 0)
            bits += static_cast<double>(count) * std::max(1.0, std::log2(all / static_cast<double>(count)));
    return static_cast<std::size_t>(bits / all * static_cast<double>(total) / 8);
}

FilteredRows filter_rows(const Image& image, const Box& box, std::vector<std::uint8_t>& out)
{
    const auto width = static_cast<std::size_t>(box.right - box.left);
    const auto height = static_cast<std::size_t>(box.bottom - box.top);
    const std::size_t bits_per_pixel = static_cast<std::size_t>(channel_count(image.layout)) * image.depth;
    const std::size_t length = (width * bits_per_pixel + 7) / 8;
    const std::size_t bpp = std::max<std::size_t>(1, bits_per_pixel / 8);
    const std::size_t left = static_cast<std::size_t>(box.left) * image.bytes_per_pixel();
    const std::size_t total = height * (length + 1);
    if (out.size() < total)
        out.resize(total);

    if (image.layout == Layout::palette || image.depth < 8) {
        for (std::size_t y = 0; y < height; ++y) {
            std::uint8_t* line = out.data() + y * (length + 1);
            line[0] = none;
            pack_row(image.row(box.top + static_cast<std::int64_t>(y)) + left, width, image.depth, line + 1, length);
        }
        return {total, 0};
    }

    // At 8 and 16 bits the rows are already as PNG stores them: filtered
    // straight from the image, each against the row above it.
    FilterChooser chooser(length);
    const std::vector<std::uint8_t> zero_row(length, 0);
    const std::uint8_t* prior = zero_row.data();
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = image.row(box.top + static_cast<std::int64_t>(y)) + left;
        std::uint8_t* line = out.data() + y * (length + 1);
        const Filter filter = chooser.choose(row, prior, length, bpp);
        line[0] = filter;
        filters[filter](row, prior, length, bpp, line + 1);
        prior = row;
    }
    return {total, chooser.huffman_bytes(total)};
}

}  // namespace raster
