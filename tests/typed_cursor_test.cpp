#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cursor/packet_cursor.h"
#include "support/failing_allocation.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t unwritten = 0xEE;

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

// Runs one writing operation over a buffer of `room` bytes (plus one guard
// byte) and checks that it wrote `expected` and moved past it, or, when
// `expected` is empty and the write must fail, that it wrote and moved nothing.
template <typename Write>
void check_write(std::uint64_t room, bool written, const Bytes& expected, Write write) {
    Bytes buffer(room + 1, unwritten);
    std::uint8_t* position = buffer.data();
    std::uint64_t remaining = room;

    EXPECT_EQ(write(position, remaining), written);

    Bytes wanted(room + 1, unwritten);
    if (written) {
        std::copy(expected.begin(), expected.end(), wanted.begin());
        EXPECT_EQ(position, buffer.data() + expected.size());
        EXPECT_EQ(remaining, room - expected.size());
    } else {
        EXPECT_EQ(position, buffer.data());
        EXPECT_EQ(remaining, room);
    }
    EXPECT_EQ(buffer, wanted);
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

TEST(WriteString, WritesLengthThenBytesOnlyWhenBothFit) {
    struct Case {
        std::string text;
        std::uint64_t room;
        bool written;
        Bytes bytes;
    };
    const Case cases[] = {
        {"", 4, true, {0x00, 0x00, 0x00, 0x00}},
        {"", 3, false, {}},
        {"abc", 7, true, {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}},
        {"abc", 9, true, {0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}},
        {"abc", 6, false, {}},
        {"abc", 4, false, {}},
        {std::string("a\0b", 3), 7, true, {0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" in " + std::to_string(c.room) + " bytes");
        check_write(c.room, c.written, c.bytes,
                    [&](std::uint8_t*& p, std::uint64_t& r) { return write_string(p, r, c.text); });
    }
}

TEST(ReadString, ReadsWholeStringsAndStopsPastTheLengthWhenBytesAreMissing) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool read;
        std::uint64_t moved;  // how far the cursor went, success or not
        std::string text;
    };
    const std::string kept = "kept";
    const Case cases[] = {
        {"empty string", {0x00, 0x00, 0x00, 0x00}, true, 4, ""},
        {"three letters and more", {0x03, 0, 0, 0, 'a', 'b', 'c', 'd'}, true, 7, "abc"},
        {"zero bytes inside", {0x03, 0, 0, 0, 'a', 0, 0}, true, 7, std::string("a\0\0", 3)},
        {"length field short", {0x03, 0x00, 0x00}, false, 0, kept},
        {"no bytes at all", {}, false, 0, kept},
        {"length says 10, three bytes follow", {0x0A, 0, 0, 0, 'a', 'b', 'c'}, false, 4, kept},
        {"length near 2^32", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, 4, kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* position = c.bytes.data();
        std::uint64_t remaining = c.bytes.size();
        std::string text = kept;

        EXPECT_EQ(read_string(position, remaining, text), c.read);

        EXPECT_EQ(text, c.text);
        EXPECT_EQ(position, c.bytes.data() + c.moved);
        EXPECT_EQ(remaining, c.bytes.size() - c.moved);
    }
}

TEST(ReadString, WithoutMemoryReturnsFalseAndKeepsTheOldText) {
    const std::string long_text(40, 'x');  // too long to fit inside the string object itself
    Bytes buffer(4 + long_text.size());
    std::uint8_t* write_position = buffer.data();
    std::uint64_t room = buffer.size();
    ASSERT_TRUE(write_string(write_position, room, long_text));

    const std::uint8_t* position = buffer.data();
    std::uint64_t remaining = buffer.size();
    std::string text = "old";
    allocations_fail = true;
    const bool read = read_string(position, remaining, text);
    allocations_fail = false;

    EXPECT_FALSE(read);
    EXPECT_EQ(text, "old");
    EXPECT_EQ(position, buffer.data() + 4);
    EXPECT_EQ(remaining, long_text.size());
}

TEST(Strings, RoundTripThroughOneBuffer) {
    const std::string texts[] = {"", std::string("\0", 1), std::string("a\0b\0", 4), "status",
                                 std::string(300, '\0')};
    Bytes buffer(512, unwritten);
    std::uint8_t* write_position = buffer.data();
    std::uint64_t room = buffer.size();
    for (const std::string& text : texts) {
        ASSERT_TRUE(write_string(write_position, room, text)) << text.size() << " bytes";
        ASSERT_EQ(write_position + room, buffer.data() + buffer.size());
    }
    ASSERT_TRUE(write_u32(write_position, room, 0xCAFEF00D));

    const std::uint8_t* position = buffer.data();
    std::uint64_t remaining = buffer.size() - room;
    for (const std::string& text : texts) {
        std::string read_back = "stale";
        ASSERT_TRUE(read_string(position, remaining, read_back));
        EXPECT_EQ(read_back, text);
    }
    std::uint32_t tail = 0;
    EXPECT_TRUE(read_u32(position, remaining, tail));
    EXPECT_EQ(tail, 0xCAFEF00Du);
    EXPECT_EQ(remaining, 0u);
}

}  // namespace
