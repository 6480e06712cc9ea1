/*
 * Builds the byte strings that fixtures are made of and cuts them short, working on by-value
 * copies so the caller's own fixture stays whole.
 */
#include "tests/support/bytes.h"

#include <stdexcept>

namespace korvel_test {

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le(std::uint64_t value, int count)
{
    Bytes out;
    // Byte i holds bits 8i to 8i + 7, so le(0x1234, 2) gives 34 12; count must not pass 8, as a
    // shift by 64 is undefined.
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

Bytes be(std::uint64_t value, int count)
{
    Bytes out;
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

Bytes first(Bytes bytes, std::size_t count)
{
    // Without this, resize would pad with zeros instead of cutting.
    if (count > bytes.size())
        throw std::logic_error("a fixture cut to more bytes than it has");
    bytes.resize(count);
    return bytes;
}

Bytes without_last(Bytes bytes, std::size_t count)
{
    // Checked before the subtraction below, which is unsigned and would wrap.
    if (count > bytes.size())
        throw std::logic_error("a fixture cut by more bytes than it has");
    bytes.resize(bytes.size() - count);
    return bytes;
}

}  // namespace korvel_test
