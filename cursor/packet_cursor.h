// Bounded reading and writing of fields in a byte buffer.
//
// A cursor is two variables the caller owns: `position`, the next byte, and
// `remaining`, the bytes (or the room) from there to the end of what the
// caller handed over.
// Every operation checks `remaining` before it touches anything; when there is
// not enough it returns false and changes neither the cursor nor any output
// (read_string states its one exception).
// On success it moves `position` forward and `remaining` down by the same
// amount, so `position + remaining` always stays the end the caller set.
#pragma once

#include <cstdint>
#include <string>

// Steps over `n` bytes; when `start` is given it receives where they begin.
// The bytes are not read. Returns false, with nothing changed, when fewer than
// `n` bytes remain.
bool take_bytes(const std::uint8_t*& position, std::uint64_t& remaining, std::uint64_t n,
                const std::uint8_t** start = nullptr);

// Reads one byte into `value`. Returns false, with nothing changed, at the end.
bool read_u8(const std::uint8_t*& position, std::uint64_t& remaining, std::uint8_t& value);

// 32-bit numbers are four bytes, least significant first, at any alignment,
// whatever the host's own byte order.

// Reads four bytes into `value`. Returns false, with nothing changed, when
// fewer than four remain.
bool read_u32(const std::uint8_t*& position, std::uint64_t& remaining, std::uint32_t& value);

// Stores `value` in four bytes. Returns false, with nothing written, when
// there is room for fewer.
bool write_u32(std::uint8_t*& position, std::uint64_t& remaining, std::uint32_t value);

// Copies `n` bytes from `source`. Returns false, with nothing written, when
// there is room for fewer.
bool write_bytes(std::uint8_t*& position, std::uint64_t& remaining, std::uint64_t n,
                 const std::uint8_t* source);

// Reads a 32-bit length and that many bytes into `text`, replacing what it
// held; zero bytes are ordinary bytes. Returns false with nothing changed when
// the length field is short. The one exception to the rule: when the length
// was read but its bytes are not all there, or memory for them cannot be had,
// it returns false with the cursor just past the length field and `text`
// unchanged.
bool read_string(const std::uint8_t*& position, std::uint64_t& remaining, std::string& text);

// Writes the length of `text` as 32 bits, then its bytes. Returns false, with
// nothing written, when the room is short of both or `text` is too long for
// its length to fit in 32 bits.
bool write_string(std::uint8_t*& position, std::uint64_t& remaining, const std::string& text);
