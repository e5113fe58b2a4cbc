// A check shared by the cursor's writing tests: a write over a buffer with a
// guard byte either wrote exactly what it should or nothing at all.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// What the guard and any unwritten room hold.
constexpr std::uint8_t unwritten = 0xEE;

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
