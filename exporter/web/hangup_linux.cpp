// A hang-up on Linux: EPOLLRDHUP (the client shut its side, whatever it
// sent before) or EPOLLHUP and EPOLLERR (a reset), from the readiness
// poller, which watches the socket once for its whole life.
#include <sys/epoll.h>

#include "exporter/base/readiness_linux.h"
#include "exporter/web/hangup.h"

struct hangup_watch::state final : readiness_poller::watcher {
    void ready(std::uint32_t events) override {
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
            return;
        }
        hung_up = true;
        if (answering) {
            answering->give_up();
        }
    }
    bool watching = false;
    bool hung_up = false;
    std::shared_ptr<probe_control> answering;  // while a request is answered
};

hangup_watch::hangup_watch() : state_(std::make_shared<state>()) {}

hangup_watch::~hangup_watch() = default;

void hangup_watch::start(boost::asio::ip::tcp::socket& socket,
                         std::shared_ptr<probe_control> control) {
    if (!state_->watching) {
        state_->watching = readiness_poller::of(socket.get_executor())
                               .watch(socket.native_handle(), EPOLLRDHUP, *state_);
    }
    state_->answering = std::move(control);
    if (state_->hung_up) {
        state_->answering->give_up();
    }
}

void hangup_watch::stop() {
    state_->answering = nullptr;
}
