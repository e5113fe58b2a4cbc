// Watches a connection for its client hanging up while one of its requests
// is answered: the request's control gives up, which ends its lookup or its
// probe at once. One a connection, outliving its socket. A body for each
// system: on Linux the io_context's readiness poller tells the hang-up
// (EPOLLRDHUP) from one registration for the connection's life; on Windows
// a wait on the socket and a look now and then, for each request.
#pragma once

#include <memory>

#include "exporter/core/asio.h"
#include "exporter/probe/probe_control.h"

class hangup_watch {
  public:
    hangup_watch();
    ~hangup_watch();
    hangup_watch(const hangup_watch&) = delete;
    hangup_watch& operator=(const hangup_watch&) = delete;

    // From now until stop(), a hang-up of `socket`'s client gives `control`
    // up; one that came before gives it up at once.
    void start(boost::asio::ip::tcp::socket& socket, std::shared_ptr<probe_control> control);
    // Called on the connection's thread once the answer is ready.
    void stop();

    struct state;

  private:
    std::shared_ptr<state> state_;
};
