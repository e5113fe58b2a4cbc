// A stand-in for the platform's socket exchange that plays back a script and
// records how the run called it, so the run can be tested step by step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/udp_exchange.h"

struct ExchangeScript {
    bool socket_made = true;
    bool address_resolved = true;
    std::uint32_t resolved_address = 0x0100007F;  // 127.0.0.1 in network byte order
    bool query_sent = true;
    std::optional<status_outcome> wait_failure;  // none: a reply waits
    bool reply_received = true;
    std::string reply;
};

struct ExchangeRecord {
    std::string calls;  // one letter a step: L S R Q W V
    std::string resolved_text;
    int lookup_ms = 0;
    std::uint32_t sent_address = 0;
    std::uint16_t sent_port = 0;
    std::string sent_bytes;
    int wait_ms = 0;
    std::size_t receive_capacity = 0;
};

// The script the next run plays, and what it recorded.
extern ExchangeScript exchange_script;
extern ExchangeRecord exchange_record;
