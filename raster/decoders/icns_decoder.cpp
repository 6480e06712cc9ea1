// Apple icon families (ICNS): the largest image among the elements. Newer
// elements hold a whole PNG or JPEG 2000 file, read by those readers from
// where it starts; older ones RLE-packed RGB planes with an 8-bit alpha mask
// in an element of its own, or ARGB planes. Read here because Qt's reader
// takes the first element rather than the largest and fails on JPEG 2000.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace raster {
namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t jp2_signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
constexpr std::uint8_t j2k_signature[4] = {0xff, 0x4f, 0xff, 0x51};  // SOC, then SIZ
// What an element's data is sniffed from: a PNG's signature and IHDR.
constexpr std::size_t sniff_size = 8 + 8 + 13;

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr std::uint32_t tag(const char (&t)[5])
{
    return std::uint32_t{static_cast<std::uint8_t>(t[0])} << 24 | std::uint32_t{static_cast<std::uint8_t>(t[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(t[2])} << 8 | static_cast<std::uint8_t>(t[3]);
}

std::string tag_text(std::uint32_t type)
{
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(type >> shift & 0xff);
        text += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return text + "'";
}

// Moves to an absolute offset, in steps where a long (32 bits on Windows)
// cannot hold it.
bool seek_to(std::FILE* file, std::uint64_t offset)
{
    if (offset <= static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
        return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
    std::rewind(file);
    while (offset > 0) {
        const auto step = std::min<std::uint64_t>(offset, std::uint64_t{1} << 30);
        if (std::fseek(file, static_cast<long>(step), SEEK_CUR) != 0)
            return false;
        offset -= step;
    }
    return true;
}

enum class Coding { png, jpeg2000, rgb_planes, argb_planes };

// The element types with a size of their own: the newer ones hold PNG or
// JPEG 2000 data (some of the small ones ARGB planes instead), the older
// ones RGB planes, each with its mask of the same size.
struct Kind {
    std::uint32_t type;
    int size;
    bool planes;  // RGB planes; else a PNG, JPEG 2000 or ARGB image
    std::uint32_t mask = 0;
};

constexpr Kind kinds[] = {
    {tag("is32"), 16, true, tag("s8mk")},  {tag("il32"), 32, true, tag("l8mk")},
    {tag("ih32"), 48, true, tag("h8mk")},  {tag("it32"), 128, true, tag("t8mk")},
    {tag("icp4"), 16, false},  {tag("icp5"), 32, false},  {tag("icp6"), 64, false},
    {tag("ic04"), 16, false},  {tag("ic05"), 32, false},  {tag("icsb"), 18, false},
    {tag("icsB"), 36, false},  {tag("sb24"), 24, false},  {tag("SB24"), 48, false},
    {tag("ic07"), 128, false}, {tag("ic08"), 256, false}, {tag("ic09"), 512, false},
    {tag("ic10"), 1024, false}, {tag("ic11"), 32, false}, {tag("ic12"), 64, false},
    {tag("ic13"), 256, false}, {tag("ic14"), 512, false},
};

const Kind* kind_of(std::uint32_t type)
{
    for (const Kind& kind : kinds)
        if (kind.type == type)
            return &kind;
    return nullptr;
}

struct Element {
    std::uint32_t type = 0;
    std::uint64_t data_at = 0;  // after the element's 8-byte header
    std::uint64_t data_size = 0;
};

// An image an element holds, as far as its type and first bytes tell.
struct Candidate {
    Coding coding = Coding::png;
    Element element;
    std::int64_t width = 0;
    std::int64_t height = 0;
    int bits = 0;  // bits per pixel, which decides between images of one size
    std::uint64_t bytes_per_pixel = 4;
};

// Apple's PackBits for icon planes: a byte below 0x80 is followed by that
// many plus one bytes as they are, one of 0x80 or more by one byte repeated
// that many minus 125 times. Fills `count` samples `stride` bytes apart;
// false when the data ends first or a run goes past the plane.
bool unpack_plane(const std::uint8_t*& packed, const std::uint8_t* end, std::uint8_t* out, std::size_t count,
                  std::size_t stride)
{
    // A copy of the position: through the reference, every sample stored
    // would make the compiler load it again (a byte store may alias it).
    const std::uint8_t* in = packed;
    std::size_t done = 0;
    while (done < count) {
        if (in == end)
            return false;
        const unsigned code = *in++;
        if (code < 0x80) {
            const std::size_t n = code + 1;
            if (n > count - done || static_cast<std::size_t>(end - in) < n)
                return false;
            for (std::size_t i = 0; i < n; ++i)
                out[(done + i) * stride] = in[i];
            in += n;
            done += n;
        } else {
            const std::size_t n = code - 125;
            if (n > count - done || in == end)
                return false;
            const std::uint8_t value = *in++;
            for (std::size_t i = 0; i < n; ++i)
                out[(done + i) * stride] = value;
            done += n;
        }
    }
    packed = in;
    return true;
}

class IcnsDecoder final : public Decoder {
public:
    IcnsDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "ICNS";
        std::uint8_t head[8];
        read_exactly(head, sizeof head, "the header");
        if (std::memcmp(head, "icns", 4) != 0)
            fail(ErrorKind::unknown_format, "not an ICNS signature");
        const std::uint64_t declared = be32(head + 4);
        if (declared < sizeof head)
            fail(ErrorKind::corrupt, "the header gives a length of " + std::to_string(declared) + " bytes");
        const long long left = bytes_left(file_.get());
        const std::uint64_t file_size =
            left < 0 ? declared : static_cast<std::uint64_t>(left) + sizeof head;
        // Damage is told when the pixels are asked for, as for any damage
        // found later, so long as an image and its size were found.
        try {
            if (file_size < declared)
                fail(ErrorKind::truncated, "the file ends at byte " + std::to_string(file_size) +
                                               ", its header gives a length of " + std::to_string(declared));
            walk(declared);
        } catch (const Error&) {
            damage_ = std::current_exception();
            walk(std::min(declared, file_size), true);
        }
        choose();
    }

    Image decode() override
    {
        if (used_)
            used_out_of_turn(name_);
        used_ = true;
        reserve_samples(width, height, chosen_.bytes_per_pixel, about_file(format, name_));
        if (damage_)
            std::rethrow_exception(damage_);
        if (inner_)
            return inner_->decode();
        return chosen_.coding == Coding::rgb_planes ? read_rgb_planes() : read_argb_planes();
    }

private:
    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const
    {
        throw Error(kind, about_file(format, name_) + ": " + what);
    }

    [[noreturn]] void ran_out(const std::string& what) const
    {
        throw_short_read(file_.get(), about_file(format, name_), what);
    }

    void read_exactly(void* to, std::size_t size, const std::string& what)
    {
        if (std::fread(to, 1, size, file_.get()) != size)
            ran_out(what);
    }

    // The elements up to `end`, each a type, its length (header included)
    // and its data; what holds an image becomes a candidate. After damage
    // the walk goes again as far as the file is sound, only to find the
    // images there (`salvage`), throwing nothing. Read in one pass, keeping
    // only what can still be chosen: a file of millions of tiny elements
    // costs no memory.
    void walk(std::uint64_t end, bool salvage = false)
    {
        candidates_.clear();
        masks_.clear();
        types_.clear();
        if (!seek_to(file_.get(), 8)) {
            if (salvage)
                return;
            ran_out("the first element");
        }
        for (std::uint64_t at = 8; at < end;) {
            std::uint8_t h[8];
            if (end - at < sizeof h) {
                if (salvage)
                    return;
                fail(ErrorKind::corrupt, "the element at byte " + std::to_string(at) + " has no room for its header");
            }
            if (std::fread(h, 1, sizeof h, file_.get()) != sizeof h) {
                if (salvage)
                    return;
                ran_out("the element at byte " + std::to_string(at));
            }
            Element element{be32(h), at + 8, be32(h + 4)};
            if (element.data_size < 8 || element.data_size > end - at) {
                if (!salvage)
                    fail(ErrorKind::corrupt, "element " + tag_text(element.type) + " at byte " + std::to_string(at) +
                                                 " gives a length of " + std::to_string(element.data_size) +
                                                 " bytes, " + std::to_string(end - at) + " are left");
                // A cut element still tells its size where its type or its
                // first bytes do.
                if (element.data_size < 8)
                    return;
                element.data_size = end - at;
            }
            element.data_size -= 8;
            if (types_.size() < 10)
                types_.push_back(element.type);
            const std::uint64_t sniffed = add_candidate(element);
            if (!skip(element.data_size - sniffed)) {
                if (salvage)
                    return;
                ran_out("element " + tag_text(element.type));
            }
            at += 8 + element.data_size;
        }
    }

    // Moves on from the current position in steps a 32-bit long takes.
    bool skip(std::uint64_t bytes)
    {
        while (bytes > 0) {
            const auto step = std::min<std::uint64_t>(bytes, std::uint64_t{1} << 30);
            if (std::fseek(file_.get(), static_cast<long>(step), SEEK_CUR) != 0)
                return false;
            bytes -= step;
        }
        return true;
    }

    // Reads the element's first bytes and keeps it where it can be chosen;
    // returns how many bytes of its data were read.
    std::uint64_t add_candidate(const Element& element)
    {
        const Kind* kind = kind_of(element.type);
        std::uint8_t d[sniff_size] = {};
        const std::size_t got = std::fread(d, 1, std::min<std::uint64_t>(element.data_size, sizeof d), file_.get());
        for (const Kind& k : kinds)
            if (element.type == k.mask && !mask_of(element.type))
                masks_.push_back(element);
        Candidate c;
        c.element = element;
        if (kind) {
            c.width = kind->size;
            c.height = kind->size;
        }
        if (got >= sizeof png_signature && std::memcmp(d, png_signature, sizeof png_signature) == 0) {
            c.coding = Coding::png;
            c.bits = 32;
            // The image's own header over the type's size.
            if (got >= sniff_size && std::memcmp(d + 12, "IHDR", 4) == 0 && be32(d + 16) > 0 && be32(d + 20) > 0) {
                c.width = be32(d + 16);
                c.height = be32(d + 20);
                const int channels = d[25] == 2 ? 3 : d[25] == 4 ? 2 : d[25] == 6 ? 4 : 1;
                c.bits = d[24] * channels;
                c.bytes_per_pixel = static_cast<std::uint64_t>(channels) * (d[24] == 16 ? 2 : 1);
            }
        } else if ((got >= sizeof jp2_signature && std::memcmp(d, jp2_signature, sizeof jp2_signature) == 0) ||
                   (got >= sizeof j2k_signature && std::memcmp(d, j2k_signature, sizeof j2k_signature) == 0)) {
            c.coding = Coding::jpeg2000;
            c.bits = 32;
            c.bytes_per_pixel = 8;  // up to 16 bits a sample; told by the reader itself once opened
        } else if (kind && kind->planes) {
            c.coding = Coding::rgb_planes;  // its depth is known once every mask is seen
        } else if (kind && got >= 4 && std::memcmp(d, "ARGB", 4) == 0) {
            c.coding = Coding::argb_planes;
            c.bits = 32;
        } else {
            return got;  // masks, the table of contents, 1- and 8-bit icons, ...
        }
        if (c.width == 0)
            return got;  // a PNG or JPEG 2000 file of unknown size in an element of no known type
        // One packed image of each type (the first), and of the others only
        // the largest so far.
        const auto same_type = [&](const Candidate& other) {
            return other.coding == Coding::rgb_planes && other.element.type == element.type;
        };
        if (c.coding == Coding::rgb_planes) {
            if (std::none_of(candidates_.begin(), candidates_.end(), same_type))
                candidates_.push_back(c);
            return got;
        }
        const auto other = std::find_if(candidates_.begin(), candidates_.end(),
                                        [](const Candidate& k) { return k.coding != Coding::rgb_planes; });
        if (other == candidates_.end())
            candidates_.push_back(c);
        else if (larger(c, *other))
            *other = c;
        return got;
    }

    static bool larger(const Candidate& a, const Candidate& b)
    {
        const auto area = [](const Candidate& c) {
            return static_cast<std::uint64_t>(c.width) * static_cast<std::uint64_t>(c.height);
        };
        return area(a) != area(b) ? area(a) > area(b) : a.bits > b.bits;
    }

    // The largest image by area, then by depth; the first of equals.
    void choose()
    {
        if (candidates_.empty()) {
            if (damage_)
                std::rethrow_exception(damage_);
            std::string types;
            for (std::uint32_t type : types_)
                types += (types.empty() ? "" : ", ") + tag_text(type);
            fail(ErrorKind::unsupported, "no element holds an image this reader knows (" +
                                             (types.empty() ? std::string("no elements") : types) + ")");
        }
        // A mask may follow its image: the depth is known only now.
        for (Candidate& c : candidates_)
            if (c.coding == Coding::rgb_planes) {
                const bool masked = mask_of(kind_of(c.element.type)->mask) != nullptr;
                c.bits = masked ? 32 : 24;
                c.bytes_per_pixel = masked ? 4 : 3;
            }
        chosen_ = candidates_.front();
        for (const Candidate& c : candidates_)
            if (larger(c, chosen_) || (!larger(chosen_, c) && c.element.data_at < chosen_.element.data_at))
                chosen_ = c;
        width = chosen_.width;
        height = chosen_.height;
        if (damage_ || (chosen_.coding != Coding::png && chosen_.coding != Coding::jpeg2000))
            return;
        // A whole PNG or JPEG 2000 file, read by its reader from where it
        // starts on.
        try {
            if (!seek_to(file_.get(), chosen_.element.data_at))
                ran_out("element " + tag_text(chosen_.element.type));
            inner_ = chosen_.coding == Coding::png ? open_png(std::move(file_), name_)
                                                   : open_jpeg2000(std::move(file_), name_);
            width = inner_->width;
            height = inner_->height;
        } catch (const Error&) {
            damage_ = std::current_exception();
        }
    }

    const Element* mask_of(std::uint32_t type) const
    {
        for (const Element& e : masks_)
            if (e.type == type)
                return &e;
        return nullptr;
    }

    // The element's data, at most `most` bytes of it: what a packed image
    // can use, whatever the element's length says.
    std::vector<std::uint8_t> read_data(const Element& e, std::uint64_t most)
    {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(std::min(e.data_size, most)));
        if (!seek_to(file_.get(), e.data_at))
            ran_out("element " + tag_text(e.type));
        read_exactly(data.data(), data.size(), "element " + tag_text(e.type));
        return data;
    }

    // The most bytes `planes` packed planes of `pixels` samples can take:
    // two a sample, each its own literal.
    static std::uint64_t packed_most(std::uint64_t pixels, int planes)
    {
        return static_cast<std::uint64_t>(planes) * pixels * 2;
    }

    Image read_rgb_planes()
    {
        const Element& e = chosen_.element;
        const Element* mask = mask_of(kind_of(e.type)->mask);
        const auto pixels = static_cast<std::size_t>(width * height);
        Image image;
        image.width = width;
        image.height = height;
        image.layout = mask ? Layout::rgba : Layout::rgb;
        image.depth = 8;
        image.allocate_for_overwrite();
        const std::size_t stride = mask ? 4 : 3;
        // it32's planes follow four bytes of zeros.
        const std::size_t skip = e.type == tag("it32") ? 4 : 0;
        if (e.data_size == skip + pixels * 4) {
            // Unpacked 32-bit pixels, the first byte of each unused: the
            // older writers' way, told by the length.
            const std::vector<std::uint8_t> data = read_data(e, e.data_size);
            for (std::size_t i = 0; i < pixels; ++i)
                std::memcpy(image.samples.data() + i * stride, data.data() + skip + i * 4 + 1, 3);
        } else {
            const std::vector<std::uint8_t> data = read_data(e, skip + packed_most(pixels, 3));
            if (data.size() < skip)
                fail(ErrorKind::corrupt, "element " + tag_text(e.type) + " is only " + std::to_string(data.size()) +
                                             " bytes");
            const std::uint8_t* in = data.data() + skip;
            for (std::size_t plane = 0; plane < 3; ++plane)
                if (!unpack_plane(in, data.data() + data.size(), image.samples.data() + plane, pixels, stride))
                    fail(ErrorKind::corrupt, "element " + tag_text(e.type) + ": the packed " + "RGB"[plane] +
                                                 " plane does not make " + std::to_string(pixels) + " samples");
        }
        if (mask) {
            if (mask->data_size < pixels)
                fail(ErrorKind::corrupt, "mask " + tag_text(mask->type) + " is " + std::to_string(mask->data_size) +
                                             " bytes for " + std::to_string(pixels) + " pixels");
            const std::vector<std::uint8_t> alpha = read_data(*mask, pixels);
            for (std::size_t i = 0; i < pixels; ++i)
                image.samples[i * 4 + 3] = alpha[i];
        }
        return image;
    }

    Image read_argb_planes()
    {
        const Element& e = chosen_.element;
        const auto pixels = static_cast<std::size_t>(width * height);
        Image image;
        image.width = width;
        image.height = height;
        image.layout = Layout::rgba;
        image.depth = 8;
        image.allocate_for_overwrite();
        const std::vector<std::uint8_t> data = read_data(e, 4 + packed_most(pixels, 4));
        const std::uint8_t* in = data.data() + 4;  // after "ARGB", as sniffed
        // Stored alpha first; the image keeps it last.
        constexpr std::size_t place[4] = {3, 0, 1, 2};
        for (std::size_t plane = 0; plane < 4; ++plane)
            if (!unpack_plane(in, data.data() + data.size(), image.samples.data() + place[plane], pixels, 4))
                fail(ErrorKind::corrupt, "element " + tag_text(e.type) + ": the packed " + "ARGB"[plane] +
                                             " plane does not make " + std::to_string(pixels) + " samples");
        return image;
    }

    File file_;
    std::string name_;
    std::vector<Candidate> candidates_;  // a packed RGB image of each type, and the largest other
    std::vector<Element> masks_;         // the first of each type
    std::vector<std::uint32_t> types_;   // the first few, for a message
    Candidate chosen_;
    std::unique_ptr<Decoder> inner_;
    std::exception_ptr damage_;
    bool used_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_icns(File file, const std::string& name)
{
    return std::make_unique<IcnsDecoder>(std::move(file), name);
}

}  // namespace raster
