// The cursor's steps over and reads of single bytes, 32-bit numbers and raw
// byte writes: each moves only when there is room and changes nothing else.
#include "cursor/packet_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "support/cursor_writes.h"

namespace {

const std::uint8_t sample[5] = {0x0C, 0x40, 0x01, 0x02, 0x03};

TEST(TakeBytes, MovesOnlyWhenEnoughRemains) {
    struct Case {
        const char* name;
        std::uint64_t remaining;
        std::uint64_t n;
        bool taken;
    };
    const Case cases[] = {
        {"nothing from an empty cursor", 0, 0, true},
        {"one byte from an empty cursor", 0, 1, false},
        {"nothing from a full cursor", 5, 0, true},
        {"part of the bytes", 5, 3, true},
        {"exactly all bytes", 5, 5, true},
        {"one byte too many", 5, 6, false},
        {"a count that would wrap the end", 5, UINT64_MAX, false},
    };
    const std::uint8_t sentinel_byte = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* position = sample;
        std::uint64_t remaining = c.remaining;
        const std::uint8_t* start = &sentinel_byte;

        EXPECT_EQ(take_bytes(position, remaining, c.n, &start), c.taken);

        if (c.taken) {
            EXPECT_EQ(start, sample);
            EXPECT_EQ(position, sample + c.n);
            EXPECT_EQ(remaining, c.remaining - c.n);
        } else {
            EXPECT_EQ(start, &sentinel_byte) << "a failed step must leave start alone";
            EXPECT_EQ(position, sample);
            EXPECT_EQ(remaining, c.remaining);
        }
    }
}

TEST(TakeBytes, WithoutStartStillSteps) {
    const std::uint8_t* position = sample;
    std::uint64_t remaining = sizeof sample;
    EXPECT_TRUE(take_bytes(position, remaining, 4));
    EXPECT_FALSE(take_bytes(position, remaining, 2));
    EXPECT_EQ(position, sample + 4);
    EXPECT_EQ(remaining, 1u);
}

TEST(ReadU8, ReadsBytesInOrderThenStopsAtTheEnd) {
    const std::uint8_t* position = sample;
    std::uint64_t remaining = 2;
    std::uint8_t first = 0;
    std::uint8_t second = 0;

    ASSERT_TRUE(read_u8(position, remaining, first));
    ASSERT_TRUE(read_u8(position, remaining, second));
    EXPECT_EQ(first, 12);
    EXPECT_EQ(second, 64);
    EXPECT_EQ(position, sample + 2);
    EXPECT_EQ(remaining, 0u);

    std::uint8_t untouched = 0xAA;
    EXPECT_FALSE(read_u8(position, remaining, untouched));
    EXPECT_EQ(untouched, 0xAA);
    EXPECT_EQ(position, sample + 2);
    EXPECT_EQ(remaining, 0u);
}

TEST(PacketCursor, KeepsItsEndThroughMixedSteps) {
    const std::uint8_t* position = sample;
    std::uint64_t remaining = sizeof sample;
    const std::uint8_t* const end = position + remaining;
    std::uint8_t value = 0;
    const bool steps[] = {
        read_u8(position, remaining, value), take_bytes(position, remaining, 3),
        take_bytes(position, remaining, 2),  read_u8(position, remaining, value),
        take_bytes(position, remaining, 0),
    };
    EXPECT_TRUE(steps[0] && steps[1] && steps[3] && steps[4]);
    EXPECT_FALSE(steps[2]);
    EXPECT_EQ(position + remaining, end);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(value, 0x03);
}

TEST(ReadU32, ReadsLeastSignificantByteFirstAtAnyAlignment) {
    struct Case {
        Bytes bytes;  // read from offset 1, so never four-byte aligned
        std::uint64_t remaining;
        bool read;
        std::uint32_t value;
    };
    const Case cases[] = {
        {{0, 0x01, 0x00, 0x00, 0x00}, 4, true, 1},
        {{0, 0x00, 0x01, 0x00, 0x00}, 4, true, 256},
        {{0, 0x78, 0x56, 0x34, 0x12, 0x99}, 5, true, 0x12345678},
        {{0, 0xFF, 0xFF, 0xFF, 0xFF}, 4, true, 0xFFFFFFFF},
        {{0, 0x01, 0x00, 0x00}, 3, false, 0},
        {{0}, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const std::uint8_t* position = c.bytes.data() + 1;
        std::uint64_t remaining = c.remaining;
        std::uint32_t value = 0xDEADBEEF;

        EXPECT_EQ(read_u32(position, remaining, value), c.read);

        if (c.read) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(position, c.bytes.data() + 5);
            EXPECT_EQ(remaining, c.remaining - 4);
        } else {
            EXPECT_EQ(value, 0xDEADBEEF);
            EXPECT_EQ(position, c.bytes.data() + 1);
            EXPECT_EQ(remaining, c.remaining);
        }
    }
}

TEST(WriteU32, StoresLeastSignificantByteFirstWhenThereIsRoom) {
    struct Case {
        std::uint64_t room;
        std::uint32_t value;
        bool written;
        Bytes bytes;
    };
    const Case cases[] = {
        {4, 1, true, {0x01, 0x00, 0x00, 0x00}},
        {4, 256, true, {0x00, 0x01, 0x00, 0x00}},
        {6, 0x12345678, true, {0x78, 0x56, 0x34, 0x12}},
        {3, 1, false, {}},
        {0, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room) + ", value " + std::to_string(c.value));
        check_write(c.room, c.written, c.bytes,
                    [&](std::uint8_t*& p, std::uint64_t& r) { return write_u32(p, r, c.value); });
    }
}

TEST(WriteBytes, CopiesAllOrNothing) {
    const Bytes source = {0x61, 0x00, 0x62};
    struct Case {
        std::uint64_t room;
        std::uint64_t n;
        bool written;
    };
    const Case cases[] = {{3, 3, true}, {5, 3, true}, {2, 3, false}, {0, 0, true}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room) + ", n " + std::to_string(c.n));
        const Bytes expected(source.begin(), source.begin() + static_cast<long>(c.n));
        check_write(c.room, c.written, expected, [&](std::uint8_t*& p, std::uint64_t& r) {
            return write_bytes(p, r, c.n, source.data());
        });
    }
}

}  // namespace
