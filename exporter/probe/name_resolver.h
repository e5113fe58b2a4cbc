// Host name lookups for the probes of one io_context, none waiting on
// another: a name that never resolves holds only the probes that asked for
// it. On Linux the lookups are c-ares queries driven by the io_context
// (hosts file first, then the name servers of /etc/resolv.conf); on Windows,
// which has no c-ares, blocking lookups on threads of their own.
//
// A lookup waits on the request's deadline timer: it ends when the timer
// expires, or when someone brings the timer forward (the client went away);
// it cancels the timer itself to wake its waiter when the answer comes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exporter/core/asio.h"

class name_resolver {
  public:
    using address = boost::asio::ip::address_v4;

    // Reads the system's resolver configuration. Throws std::runtime_error
    // when it cannot. `lookup_threads` bounds the blocking lookups at once
    // on Windows, shared by every io_context; Linux needs no threads.
    name_resolver(boost::asio::io_context& io, unsigned lookup_threads);
    ~name_resolver();
    name_resolver(const name_resolver&) = delete;
    name_resolver& operator=(const name_resolver&) = delete;

    // The first IPv4 address of `name`, or nothing when the lookup failed or
    // `deadline` ended the wait. A numeric form (127.1, 0x7f000001) is that
    // address, with no lookup. Runs on the io_context given above.
    boost::asio::awaitable<std::optional<address>> lookup(const std::string& name,
                                                          boost::asio::steady_timer& deadline);

    // The open files a resolver may keep between lookups.
    static const std::size_t kept_descriptors;

    // Lookups begun (one a name asked at once, numeric forms not counted).
    std::uint64_t lookups_begun() const;

    struct state;

  private:
    std::shared_ptr<state> state_;
};
