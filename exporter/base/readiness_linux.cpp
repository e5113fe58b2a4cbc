// The epoll set, its place in Asio's reactor, and the draining of it.
#include "exporter/base/readiness_linux.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace asio = boost::asio;

// Asio finds the service by this; its constructor does nothing, and throws nothing.
asio::execution_context::id readiness_poller::id;  // NOLINT(cert-err58-cpp)

readiness_poller::readiness_poller(asio::execution_context& context)
    : asio::execution_context::service(context),
      executor_(static_cast<asio::io_context&>(context).get_executor()) {
    (void)open();
}

readiness_poller::~readiness_poller() = default;

readiness_poller& readiness_poller::of(const asio::any_io_executor& executor) {
    return asio::use_service<readiness_poller>(asio::query(executor, asio::execution::context));
}

bool readiness_poller::open() {
    if (set_) {
        return true;
    }
    // Out of descriptors now, say: asked again at the next watch, and
    // until then nothing is watched, which the caller counts as a failure.
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    try {
        set_ = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
    } catch (const std::exception&) {
        ::close(fd);  // Asio's reactor would not take it
        return false;
    }
    arm();
    return true;
}

bool readiness_poller::watch(int fd, std::uint32_t events, watcher& who) {
    if (!open()) {
        return false;
    }
    epoll_event wanted{};
    wanted.events = events | EPOLLET;
    wanted.data.ptr = &who;
    return epoll_ctl(set_->native_handle(), EPOLL_CTL_ADD, fd, &wanted) == 0;
}

void readiness_poller::shutdown() {
    set_.reset();
}

void readiness_poller::arm() {
    set_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& error) {
                         if (error) {
                             return;  // the context goes
                         }
                         // The set is edge-triggered in Asio's reactor: drained
                         // whole, or what is left would wait for the next edge.
                         constexpr int most = 256;
                         epoll_event events[most];
                         int got = 0;
                         do {
                             got = epoll_wait(set_->native_handle(), events, most, 0);
                             for (int i = 0; i < got; ++i) {
                                 static_cast<watcher*>(events[i].data.ptr)->ready(events[i].events);
                             }
                         } while (got == most);
                         arm();
                     });
}
