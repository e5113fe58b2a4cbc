// The port text: read as strtol reads base 10, keeping the low 16 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tool/status_query.h"

namespace {

TEST(ParseServerPort, ReadsLikeStrtolAndKeepsTheLowSixteenBits) {
    struct Case {
        const char* text;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"5121", 5121},
        {"0", 0},
        {"65535", 65535},
        {"65536", 0},
        {"70000", 4464},
        {"-1", 65535},
        {"-65535", 1},
        {"12ab", 12},
        {"ab", 0},
        {"", 0},
        {"  \t42", 42},
        {"+42", 42},
        {"- 42", 0},
        {"0x10", 0},
        {"99999999999999999999999", 65535},
        {"-99999999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(parse_server_port(c.text), c.port);
    }
}

}  // namespace
