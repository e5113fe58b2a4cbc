// A socket error's text on Windows: the name of a Windows Sockets error
// beside the system's text, which Wine lacks for most.
#include "exporter/base/socket_error_text.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

// cppcheck does not follow the members' use through find_if's iterator.
struct winsock_error {
    int code;
    // cppcheck-suppress unusedStructMember
    const char* name;
    // cppcheck-suppress unusedStructMember
    const char* text;
};

// The errors a listener, a socket or a name lookup can meet, named as in
// winsock2.h.
constexpr winsock_error winsock_errors[] = {
    {10004, "WSAEINTR", "interrupted function call"},
    {10013, "WSAEACCES", "permission denied"},
    {10014, "WSAEFAULT", "bad address"},
    {10022, "WSAEINVAL", "invalid argument"},
    {10024, "WSAEMFILE", "too many open sockets"},
    {10035, "WSAEWOULDBLOCK", "resource temporarily unavailable"},
    {10038, "WSAENOTSOCK", "not a socket"},
    {10040, "WSAEMSGSIZE", "message too long"},
    {10043, "WSAEPROTONOSUPPORT", "protocol not supported"},
    {10045, "WSAEOPNOTSUPP", "operation not supported"},
    {10047, "WSAEAFNOSUPPORT", "address family not supported"},
    {10048, "WSAEADDRINUSE", "address already in use"},
    {10049, "WSAEADDRNOTAVAIL", "address not available on this machine"},
    {10050, "WSAENETDOWN", "network is down"},
    {10051, "WSAENETUNREACH", "network is unreachable"},
    {10053, "WSAECONNABORTED", "connection aborted"},
    {10054, "WSAECONNRESET", "connection reset by peer"},
    {10055, "WSAENOBUFS", "no buffer space available"},
    {10060, "WSAETIMEDOUT", "connection timed out"},
    {10061, "WSAECONNREFUSED", "connection refused"},
    {10065, "WSAEHOSTUNREACH", "no route to host"},
    {10091, "WSASYSNOTREADY", "network subsystem is unavailable"},
    {10093, "WSANOTINITIALISED", "Windows Sockets not started"},
    {11001, "WSAHOST_NOT_FOUND", "host not found"},
    {11002, "WSATRY_AGAIN", "name lookup failed for now; try again"},
    {11003, "WSANO_RECOVERY", "name lookup failed"},
    {11004, "WSANO_DATA", "the name has no address of the requested kind"},
};

}  // namespace

std::string socket_error_text(const boost::system::error_code& error) {
    std::string text = error.message();
    if (error.category() != boost::system::system_category()) {
        return text;
    }
    const auto known =
        std::find_if(std::begin(winsock_errors), std::end(winsock_errors),
                     [&error](const winsock_error& row) { return row.code == error.value(); });
    if (known != std::end(winsock_errors)) {
        // Boost's words when FormatMessage has no text for the code.
        const bool untold = std::string_view(text).substr(0, 13) == "Unknown error";
        return untold ? std::string(known->name) + ": " + known->text
                      : text + " (" + known->name + ")";
    }
    return text;
}
