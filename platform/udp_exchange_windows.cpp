// The socket exchange on Windows: Windows Sockets 2, a lookup thread waited
// for with a timeout, and a kernel event object for the bounded wait.
#include "platform/name_lookup.h"
#include "platform/udp_exchange.h"
#include "platform/udp_exchange_internal.h"

namespace {

// The thread's one input is the text, which lives as long as the process, and
// its one output its exit code: a run that stops waiting leaves it nothing of
// the run's to write into. It uses no C runtime state kept per thread, so
// CreateThread serves.
DWORD WINAPI look_up_on_thread(LPVOID text) {
    // Left as it is when nothing is found.
    std::uint32_t address = INADDR_NONE;
    (void)find_first_ipv4_address(static_cast<const char*>(text), false, address);
    return address;
}

}  // namespace

// GetAddrInfoExW takes a timeout and can be cancelled, but only from
// Windows 8 on, and its request must stay valid until it completes; Wine
// ignores both the timeout and the cancel, so a lookup there would still
// take as long as the resolver.
bool look_up_within(const char* text, int timeout_ms, std::uint32_t& address) {
    HANDLE lookup =
        CreateThread(nullptr, 0, look_up_on_thread, const_cast<char*>(text), 0, nullptr);
    if (lookup == nullptr) {
        return false;
    }
    DWORD result = INADDR_NONE;
    const bool ended =
        WaitForSingleObject(lookup, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0 &&
        GetExitCodeThread(lookup, &result) != 0;
    // Closing the handle leaves a thread still running to end by itself or
    // with the process.
    CloseHandle(lookup);
    if (!ended) {
        return false;
    }
    address = static_cast<std::uint32_t>(result);
    return address != INADDR_NONE;
}

void start_socket_library() {
    WSADATA started;
    WSAStartup(MAKEWORD(2, 2), &started);
}

bool open_udp_socket(udp_socket& socket) {
    const SOCKET made = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (made == INVALID_SOCKET) {
        return false;
    }
    socket = static_cast<udp_socket>(made);
    return true;
}

bool send_connected(udp_socket socket, const std::uint8_t* data, std::size_t length,
                    const sockaddr_in& server) {
    // connect accepts port 0; sendto with the address refuses it.
    const int sent =
        sendto(native_of(socket), reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
               reinterpret_cast<const sockaddr*>(&server), sizeof server);
    return sent >= 1;
}

bool wait_for_reply(udp_socket socket, int timeout_ms, status_outcome& failure) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        failure = status_outcome::event_not_created;
        return false;
    }
    // A datagram that came before this call still signals the event. The call
    // also makes the socket non-blocking, so the receive cannot hang.
    bool ready = false;
    if (WSAEventSelect(native_of(socket), event, FD_READ | FD_CLOSE) != 0) {
        failure = status_outcome::event_not_selected;
    } else if (WaitForSingleObject(event, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0) {
        ready = true;
    } else {
        failure = status_outcome::timed_out;
    }
    CloseHandle(event);
    return ready;
}

bool receive_from_server(udp_socket socket, std::uint8_t* buffer, std::size_t capacity,
                         std::uint64_t& received) {
    sockaddr_in sender;
    int sender_length = sizeof sender;
    // A longer datagram fails with WSAEMSGSIZE rather than arriving in part.
    const int length =
        recvfrom(native_of(socket), reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (length < 1) {
        return false;
    }
    received = static_cast<std::uint64_t>(length);
    return true;
}
