// The scripted exchange: each platform call records itself and plays back
// what the test set in exchange_script.
#include "support/scripted_exchange.h"

#include <cstring>

ExchangeScript exchange_script;
ExchangeRecord exchange_record;

namespace {
constexpr udp_socket scripted_socket = 42;
}

void start_socket_library() {
    exchange_record.calls += 'L';
}

bool open_udp_socket(udp_socket& socket) {
    exchange_record.calls += 'S';
    if (exchange_script.socket_made) {
        socket = scripted_socket;
    }
    return exchange_script.socket_made;
}

bool resolve_server_address(const char* text, int timeout_ms, std::uint32_t& address) {
    exchange_record.calls += 'R';
    exchange_record.resolved_text = text;
    exchange_record.lookup_ms = timeout_ms;
    if (exchange_script.address_resolved) {
        address = exchange_script.resolved_address;
    }
    return exchange_script.address_resolved;
}

bool send_to_server(udp_socket socket, std::uint32_t address, std::uint16_t port,
                    const std::uint8_t* data, std::size_t length) {
    exchange_record.calls += socket == scripted_socket ? 'Q' : '?';
    exchange_record.sent_address = address;
    exchange_record.sent_port = port;
    exchange_record.sent_bytes.assign(reinterpret_cast<const char*>(data), length);
    return exchange_script.query_sent;
}

bool wait_for_reply(udp_socket socket, int timeout_ms, status_outcome& failure) {
    exchange_record.calls += socket == scripted_socket ? 'W' : '?';
    exchange_record.wait_ms = timeout_ms;
    if (exchange_script.wait_failure) {
        failure = *exchange_script.wait_failure;
        return false;
    }
    return true;
}

bool receive_from_server(udp_socket socket, std::uint8_t* buffer, std::size_t capacity,
                         std::uint64_t& received) {
    exchange_record.calls += socket == scripted_socket ? 'V' : '?';
    exchange_record.receive_capacity = capacity;
    if (!exchange_script.reply_received || exchange_script.reply.size() > capacity) {
        return false;
    }
    std::memcpy(buffer, exchange_script.reply.data(), exchange_script.reply.size());
    received = exchange_script.reply.size();
    return true;
}
