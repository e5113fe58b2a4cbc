// A sequence of cursor operations decoded from the input, run over a buffer
// of exactly the decoded size (so the address sanitizer sees any step past
// it). After each step: position + remaining is still the end; a step that
// had room did exactly its work; a step without room changed nothing (but for
// read_string, which stops just past a length field it could read); and a
// string written reads back as the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cursor/packet_cursor.h"

namespace {

[[noreturn]] void fail(const char* what) {
    (void)std::fprintf(stderr, "packet cursor fuzzer: %s\n", what);
    std::abort();
}

void check(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

// memcmp, which must not be handed the null pointer of an empty buffer.
bool same_bytes(const void* a, const void* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

std::uint32_t little_endian(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A size that is usually small, sometimes just past what is left, and now and
// then far beyond any buffer.
std::uint64_t decode_size(FuzzedDataProvider& input, std::uint64_t remaining) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return remaining;
        case 1:
            return remaining + 1;
        case 2:
            return input.ConsumeIntegral<std::uint64_t>();
        default:
            return input.ConsumeIntegralInRange<std::uint64_t>(0, 64);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::uint8_t> buffer(input.ConsumeIntegralInRange<std::size_t>(0, 256));
    std::generate(buffer.begin(), buffer.end(),
                  [&input] { return input.ConsumeIntegral<std::uint8_t>(); });
    std::uint8_t* const begin = buffer.data();
    std::uint8_t* const end = begin + buffer.size();
    std::uint8_t* position = begin;
    std::uint64_t remaining = buffer.size();

    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        const std::vector<std::uint8_t> before = buffer;
        std::uint8_t* const old_position = position;
        const std::uint64_t old_remaining = remaining;
        const std::uint8_t* read_position = position;
        std::uint64_t moved = 0;  // bytes the step must move the cursor by
        bool room = false;
        bool done = false;
        const int operation = input.ConsumeIntegralInRange(0, 6);
        const bool writes = operation == 3 || operation == 4 || operation == 6;

        switch (operation) {
            case 0: {
                const std::uint64_t n = decode_size(input, remaining);
                const std::uint8_t sentinel = 0;
                const std::uint8_t* start = &sentinel;
                const bool keep_start = input.ConsumeBool();
                done = take_bytes(read_position, remaining, n, keep_start ? &start : nullptr);
                room = n <= old_remaining;
                moved = room ? n : 0;
                check(!keep_start || start == (room ? old_position : &sentinel),
                      "take_bytes start");
                break;
            }
            case 1: {
                std::uint8_t value = 0xC3;
                done = read_u8(read_position, remaining, value);
                room = old_remaining >= 1;
                moved = room ? 1 : 0;
                check(value == (room ? *old_position : 0xC3), "read_u8 value");
                break;
            }
            case 2: {
                std::uint32_t value = 0xC3C3C3C3;
                done = read_u32(read_position, remaining, value);
                room = old_remaining >= 4;
                moved = room ? 4 : 0;
                check(value == (room ? little_endian(old_position) : 0xC3C3C3C3), "read_u32 value");
                break;
            }
            case 3: {
                const std::uint32_t value = input.ConsumeIntegral<std::uint32_t>();
                done = write_u32(position, remaining, value);
                room = old_remaining >= 4;
                moved = room ? 4 : 0;
                check(!room || little_endian(old_position) == value, "write_u32 bytes");
                break;
            }
            case 4: {
                const std::string source = input.ConsumeRandomLengthString(300);
                const std::uint64_t n =
                    input.ConsumeBool() ? source.size() : decode_size(input, remaining);
                const std::uint64_t copied = n <= source.size() ? n : source.size();
                // Never ask for more than `source` holds; past the room is the point.
                done = write_bytes(position, remaining, copied,
                                   reinterpret_cast<const std::uint8_t*>(source.data()));
                room = copied <= old_remaining;
                moved = room ? copied : 0;
                check(!room || same_bytes(old_position, source.data(), copied),
                      "write_bytes bytes");
                break;
            }
            case 5: {
                std::string text = "unchanged";
                done = read_string(read_position, remaining, text);
                const bool has_length = old_remaining >= 4;
                const std::uint32_t length = has_length ? little_endian(old_position) : 0;
                room = has_length && length <= old_remaining - 4;
                moved = room ? 4 + length : (has_length ? 4 : 0);
                const std::string wanted =
                    room ? std::string(reinterpret_cast<const char*>(old_position) + 4, length)
                         : "unchanged";
                check(text == wanted, "read_string text");
                break;
            }
            default: {
                const std::string text = input.ConsumeRandomLengthString(300);
                done = write_string(position, remaining, text);
                room = old_remaining >= 4 + text.size();
                moved = room ? 4 + text.size() : 0;
                if (room) {
                    const std::uint8_t* back = old_position;
                    std::uint64_t back_remaining = old_remaining;
                    std::string read_back;
                    check(read_string(back, back_remaining, read_back) && read_back == text,
                          "string read back");
                    check(back == old_position + moved, "string read back length");
                }
                break;
            }
        }
        if (read_position != old_position) {
            position = begin + (read_position - begin);
        }

        check(done == room, "success does not match the room there was");
        check(position == old_position + moved, "position moved wrongly");
        check(remaining == old_remaining - moved, "remaining moved wrongly");
        check(position + remaining == end, "cursor lost its end");
        if (!room || !writes) {
            check(buffer == before, "a read or a failed step wrote");
        } else {
            const std::size_t from = static_cast<std::size_t>(old_position - begin);
            check(same_bytes(before.data(), buffer.data(), from),
                  "a step wrote before its position");
            check(same_bytes(before.data() + from + moved, buffer.data() + from + moved,
                             buffer.size() - from - moved),
                  "a step wrote past its field");
        }
    }
    return 0;
}
