// Bounded reading of fields from a byte buffer.
//
// A cursor is two variables the caller owns: `position`, the next byte, and
// `remaining`, the bytes from there to the end of what the caller handed over.
// Every operation checks `remaining` before it touches anything; when there is
// not enough it returns false and changes neither the cursor nor any output.
// On success it moves `position` forward and `remaining` down by the same
// amount, so `position + remaining` always stays the end the caller set.
#pragma once

#include <cstdint>

// Steps over `n` bytes; when `start` is given it receives where they begin.
// The bytes are not read. Returns false, with nothing changed, when fewer than
// `n` bytes remain.
bool take_bytes(const std::uint8_t*& position, std::uint64_t& remaining, std::uint64_t n,
                const std::uint8_t** start = nullptr);

// Reads one byte into `value`. Returns false, with nothing changed, at the end.
bool read_u8(const std::uint8_t*& position, std::uint64_t& remaining, std::uint8_t& value);
