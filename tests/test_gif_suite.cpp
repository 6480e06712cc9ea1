// The GIF conformance suite that gdk-pixbuf ships (its folder
// tests/test-images/gif-test-suite), read when KORVEL_GIF_SUITE names that
// folder. Each case's .conf gives the logical screen's size and the first
// frame's pixels, as a PNG (read with libpng here) or as raw RGBA; a case
// whose screen is empty must be refused. Every case with a .conf is read,
// also those the suite's own list of tests leaves out, whole and in bands.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/png_reference.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// How a case came out: as the suite expects, or else in a few words
// (`verdict`), with more for the log (`detail`).
struct Outcome {
    std::string verdict;  // empty: as the suite expects
    std::string detail = {};
};

// The cases that do not come out as the suite expects, and how they do.
// For a case the suite gives no frame for, it leaves reading or refusing
// open; the others are read otherwise on purpose.
const std::map<std::string, std::string> outcome_otherwise = {
    // Pixels beyond the code table and beyond the colour table are corrupt.
    {"invalid-code", "no frame expected: refused"},
    {"invalid-colors", "no frame expected: refused"},
    // A screen of 65535 x 65535 pixels and no image.
    {"max-size", "no frame expected: refused"},
    // Minimum code sizes 12 and 255.
    {"overflow-codes", "no frame expected: refused"},
    {"overflow-codes-max", "no frame expected: refused"},
    // The text is not drawn; the image after it is.
    {"plain-text", "no frame expected: read"},
    // Two images that each cover the 1 x 1 screen, with no extension: the
    // suite layers them into one picture, but "gif87a-animation", laid out
    // the same way, it plays as an animation; Korvel takes the first
    // image's frame for both.
    {"images-overlap", "pixels differ"},
    // A screen and no image: nothing to cut into tiles.
    {"no-data", "refused"},
};

// A .conf: "[section]" lines, then "key = value" lines; '#' starts a comment.
using Conf = std::map<std::string, std::map<std::string, std::string>>;

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

Conf read_conf(const fs::path& path)
{
    Conf conf;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            conf[section][trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
    }
    return conf;
}

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// The expected pixels: the PNG beside the named .rgba file when there is
// one, else the raw file.
std::optional<std::vector<Rgba>> expected_pixels(const fs::path& rgba)
{
    std::vector<Rgba> out;
    fs::path png = rgba;
    png.replace_extension(".png");
    if (fs::exists(png)) {
        const auto decoded = korvel_test::read_png_reference(png);
        if (!decoded || decoded->depth != 8 || decoded->channels < 3)
            return std::nullopt;
        const auto channels = static_cast<std::size_t>(decoded->channels);
        for (std::size_t i = 0; i + channels <= decoded->samples.size(); i += channels) {
            const std::uint8_t* s = decoded->samples.data() + i;
            out.push_back({s[0], s[1], s[2], channels == 4 ? s[3] : std::uint8_t(255)});
        }
        return out;
    }
    const std::vector<std::uint8_t> bytes = korvel_test::read_bytes(rgba);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
        out.push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
    return out;
}

std::vector<Rgba> as_rgba(const raster::Image& image)
{
    std::vector<Rgba> out;
    const std::size_t channels = image.bytes_per_pixel();
    for (std::int64_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::int64_t x = 0; x < image.width; ++x, row += channels) {
            switch (image.layout) {
            case raster::Layout::palette: {
                const raster::PaletteEntry& p = image.palette.at(row[0]);
                out.push_back({p.r, p.g, p.b, p.a});
                break;
            }
            case raster::Layout::rgb:
                out.push_back({row[0], row[1], row[2], 255});
                break;
            case raster::Layout::rgba:
                out.push_back({row[0], row[1], row[2], row[3]});
                break;
            default:
                ADD_FAILURE() << "a GIF read as neither palette nor RGB";
                return out;
            }
        }
    }
    return out;
}

std::optional<Rgba> colour_of(const std::string& text)
{
    if (text.size() != 7 || text[0] != '#')
        return std::nullopt;
    const unsigned long value = std::strtoul(text.c_str() + 1, nullptr, 16);
    return Rgba{std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value), 255};
}

// Where the suite's frame is transparent, the screen shows through: Korvel
// leaves it transparent, or fills it with the background colour.
bool same_pixel(const Rgba& ours, const Rgba& theirs, const std::optional<Rgba>& background)
{
    if (theirs.a == 0) {
        if (ours.a == 0)
            return true;
        return background && ours.r == background->r && ours.g == background->g && ours.b == background->b &&
               ours.a == 255;
    }
    return ours.r == theirs.r && ours.g == theirs.g && ours.b == theirs.b && ours.a == theirs.a;
}

Outcome outcome(const fs::path& folder, const std::string& name)
{
    const Conf conf = read_conf(folder / (name + ".conf"));
    const auto& config = conf.count("config") ? conf.at("config") : std::map<std::string, std::string>{};
    if (!config.count("input") || !config.count("width") || !config.count("height") || !config.count("frames"))
        return {"the .conf lacks input, width, height or frames"};
    const fs::path input = folder / config.at("input");
    const std::int64_t width = std::stoll(config.at("width")), height = std::stoll(config.at("height"));
    if (width == 0 || height == 0) {
        try {
            raster::SourceImage(input).pixels();
            return {"read, where the suite expects a refusal"};
        } catch (const raster::Error&) {
            return {""};
        }
    }
    const std::string frame = trimmed(config.at("frames").substr(0, config.at("frames").find(',')));
    if (frame.empty()) {
        // No frame to show: the suite leaves reading or refusing it open.
        try {
            raster::SourceImage(input).pixels();
            return {"no frame expected: read"};
        } catch (const raster::Error& error) {
            return {"no frame expected: refused", error.what()};
        }
    }
    if (!conf.count(frame) || !conf.at(frame).count("pixels"))
        return {"the .conf names no pixels for " + frame};
    const auto theirs = expected_pixels(folder / conf.at(frame).at("pixels"));
    if (!theirs || theirs->size() != static_cast<std::size_t>(width * height))
        return {"the expected pixels are not " + std::to_string(width) + " x " + std::to_string(height)};
    const std::optional<Rgba> background =
        config.count("background") ? colour_of(config.at("background")) : std::nullopt;

    std::vector<Rgba> whole;
    for (const korvel_test::ReadWay& way : korvel_test::read_ways) {
        raster::Image image;
        try {
            image = korvel_test::read_image(input, way);
        } catch (const raster::Error& error) {
            return {"refused", error.what()};
        }
        if (image.width != width || image.height != height)
            return {"read as " + std::to_string(image.width) + " x " + std::to_string(image.height)};
        const std::vector<Rgba> ours = as_rgba(image);
        if (way.first_rows == 0) {
            whole = ours;
            int differences = 0;
            for (std::size_t i = 0; i < ours.size(); ++i)
                differences += same_pixel(ours[i], (*theirs)[i], background) ? 0 : 1;
            if (differences > 0)
                return {"pixels differ", std::to_string(differences) + " of " + std::to_string(ours.size())};
        } else if (!std::equal(ours.begin(), ours.end(), whole.begin(), whole.end(), [](const Rgba& p, const Rgba& q) {
                       return p.r == q.r && p.g == q.g && p.b == q.b && p.a == q.a;
                   })) {
            return {std::string("read ") + way.name + ", other pixels than whole"};
        }
    }
    return {""};
}

TEST(GifSuite, ReadsEveryCaseAsTheSuiteExpects)
{
    const char* given = std::getenv("KORVEL_GIF_SUITE");
    if (!given || !*given)
        GTEST_SKIP() << "KORVEL_GIF_SUITE does not name gdk-pixbuf's tests/test-images/gif-test-suite folder";
    const fs::path folder = given;
    std::set<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".conf")
            names.insert(entry.path().stem().string());
    ASSERT_FALSE(names.empty()) << folder << " holds no .conf files";

    for (const std::string& name : names) {
        const Outcome got = outcome(folder, name);
        std::cout << "[ gif suite ] " << name << ": " << (got.verdict.empty() ? "as expected" : got.verdict)
                  << (got.detail.empty() ? "" : " (" + got.detail + ")") << "\n";
        const auto otherwise = outcome_otherwise.find(name);
        EXPECT_EQ(got.verdict, otherwise == outcome_otherwise.end() ? "" : otherwise->second) << name;
    }
    for (const auto& [name, how] : outcome_otherwise)
        EXPECT_TRUE(names.count(name)) << name << " is not in the suite";
}

}  // namespace
