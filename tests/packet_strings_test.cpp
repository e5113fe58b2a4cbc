// Length-prefixed strings over the cursor: whole strings or nothing, and the
// one exception, a read that stops just past its length field.
#include "cursor/packet_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/cursor_writes.h"
#include "support/failing_allocation.h"

namespace {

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
