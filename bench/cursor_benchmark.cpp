// Nanoseconds per call of the reply reader and the cursor operations, beside
// the same reads done by hand with direct indexing and memcmp, so that the
// cost of the cursor's bounds checks shows as a ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cursor/packet_cursor.h"
#include "tool/status_query.h"

namespace {

const std::uint8_t reply_bytes[12] = {'B', 'N', 'X', 'R', 0x14, 0x01, 0, 0, 0, 0, 12, 64};

// Cold, as the reader's own report is, so both are laid out alike.
[[gnu::cold]] bool report(const char* message) {
    (void)std::fputs(message, stderr);
    return false;
}

// The reader's job done by hand: the same five faults told apart, the same
// counts written, with direct indexing and memcmp in place of the cursor.
bool read_reply_by_hand(const std::uint8_t* data, std::uint64_t length, std::uint8_t& users,
                        std::uint8_t& max) {
    if (length < 4) {
        return report("Malformed packet (no signature)\n");
    }
    if (std::memcmp(data, "BNXR", 4) != 0) {
        return report("Malformed packet (bad signature)\n");
    }
    if (length < 10) {
        return report("Malformed packet (no port/other unknowns)\n");
    }
    if (length < 11) {
        return report("Malformed packet (no user count)\n");
    }
    users = data[10];
    if (length < 12) {
        return report("Malformed packet (no max user count)\n");
    }
    max = data[11];
    return true;
}

// The least a reader can do: one length check and the signature, no messages.
bool read_reply_minimal(const std::uint8_t* data, std::uint64_t length, std::uint8_t& users,
                        std::uint8_t& max) {
    if (length < 12 || std::memcmp(data, "BNXR", 4) != 0) {
        return false;
    }
    users = data[10];
    max = data[11];
    return true;
}

// The reader itself, in the same shape as the two below.
bool read_reply_with_cursor(const std::uint8_t* data, std::uint64_t length, std::uint8_t& users,
                            std::uint8_t& max) {
    return read_status_reply(data, length, users, max);
}

template <bool (*read)(const std::uint8_t*, std::uint64_t, std::uint8_t&, std::uint8_t&)>
void reply(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint8_t* data = reply_bytes;
        std::uint64_t length = sizeof reply_bytes;
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(length);
        std::uint8_t users = 0;
        std::uint8_t max = 0;
        benchmark::DoNotOptimize(read(data, length, users, max));
        benchmark::DoNotOptimize(users);
        benchmark::DoNotOptimize(max);
    }
}
BENCHMARK(reply<read_reply_with_cursor>)->Name("reply_reader");
BENCHMARK(reply<read_reply_by_hand>)->Name("reply_by_hand");
BENCHMARK(reply<read_reply_minimal>)->Name("reply_minimal");

void cursor_read_u8(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint8_t* position = reply_bytes;
        std::uint64_t remaining = sizeof reply_bytes;
        benchmark::DoNotOptimize(position);
        std::uint8_t value = 0;
        benchmark::DoNotOptimize(read_u8(position, remaining, value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(cursor_read_u8);

void cursor_read_u32(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint8_t* position = reply_bytes;
        std::uint64_t remaining = sizeof reply_bytes;
        benchmark::DoNotOptimize(position);
        std::uint32_t value = 0;
        benchmark::DoNotOptimize(read_u32(position, remaining, value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(cursor_read_u32);

void cursor_write_u32(benchmark::State& state) {
    std::uint8_t buffer[16];
    for (auto _ : state) {
        std::uint8_t* position = buffer;
        std::uint64_t remaining = sizeof buffer;
        benchmark::DoNotOptimize(position);
        benchmark::DoNotOptimize(write_u32(position, remaining, 0x12345678));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(cursor_write_u32);

void cursor_write_and_read_string(benchmark::State& state) {
    const std::string text = "a server name of some length";
    std::uint8_t buffer[64];
    std::string read_back;
    read_back.reserve(64);
    for (auto _ : state) {
        std::uint8_t* position = buffer;
        std::uint64_t room = sizeof buffer;
        benchmark::DoNotOptimize(position);
        benchmark::DoNotOptimize(write_string(position, room, text));
        const std::uint8_t* read_position = buffer;
        std::uint64_t remaining = sizeof buffer - room;
        benchmark::DoNotOptimize(read_string(read_position, remaining, read_back));
        benchmark::DoNotOptimize(read_back.data());
    }
}
BENCHMARK(cursor_write_and_read_string);

}  // namespace

BENCHMARK_MAIN();
