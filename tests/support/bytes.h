#pragma once

// Files made byte by byte, as the readers' tests build their fixtures.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel_test {

using Bytes = std::vector<std::uint8_t>;

// `a` then `b`. Bytes is a std::vector, so a test file names it with
// `using korvel_test::operator+;`.
Bytes operator+(Bytes a, const Bytes& b);

// `value` in `count` bytes, least or most significant first.
Bytes le(std::uint64_t value, int count);
Bytes be(std::uint64_t value, int count);
inline Bytes le16(std::uint64_t value) { return le(value, 2); }
inline Bytes le32(std::uint64_t value) { return le(value, 4); }
inline Bytes be16(std::uint64_t value) { return be(value, 2); }
inline Bytes be32(std::uint64_t value) { return be(value, 4); }

// A file cut short: its first `count` bytes, or all but its last `count`.
Bytes first(Bytes bytes, std::size_t count);
Bytes without_last(Bytes bytes, std::size_t count);

}  // namespace korvel_test
