// A hang-up on Windows: a wait on the socket for each request, and when it
// is readable a look at what came, again now and then while bytes wait for
// their reader (a next request, or a TLS alert before the close).
#include <chrono>

#include "exporter/web/hangup.h"

namespace asio = boost::asio;
using asio::ip::tcp;

struct hangup_watch::state : std::enable_shared_from_this<hangup_watch::state> {
    tcp::socket* socket = nullptr;
    std::shared_ptr<probe_control> control;
    std::unique_ptr<asio::steady_timer> timer;
    bool over = true;

    // Whether the client has closed its side or reset the connection.
    bool peer_closed() const {
        boost::system::error_code error;
        char byte = 0;
        const std::size_t got =
            socket->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
        return error != asio::error::would_block && (error || got == 0);
    }
    void wait() {
        socket->async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](boost::system::error_code error) {
                               if (!error && !self->over) {
                                   self->check();
                               }
                           });
    }
    void check() {
        if (peer_closed()) {
            control->give_up();
            return;
        }
        timer->expires_after(std::chrono::milliseconds(200));
        timer->async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error && !self->over) {
                self->check();
            }
        });
    }
};

hangup_watch::hangup_watch() : state_(std::make_shared<state>()) {}

hangup_watch::~hangup_watch() = default;

void hangup_watch::start(tcp::socket& socket, std::shared_ptr<probe_control> control) {
    // A watch of the request before that may still have a handler to run;
    // it finds itself over and touches nothing.
    state_ = std::make_shared<state>();
    state_->socket = &socket;
    state_->control = std::move(control);
    state_->timer = std::make_unique<asio::steady_timer>(socket.get_executor());
    state_->over = false;
    state_->wait();
}

void hangup_watch::stop() {
    state_->over = true;
    boost::system::error_code ignored;
    if (state_->timer) {
        state_->timer->cancel();
    }
    if (state_->socket != nullptr) {
        state_->socket->cancel(ignored);
    }
}
