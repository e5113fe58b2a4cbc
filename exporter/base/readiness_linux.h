// Linux: one epoll set of the exporter's own on each io_context, for the
// sockets it only needs to know are ready (a probe's reply, a client that
// hung up), watched edge-triggered from one registration each and dropped
// when the socket closes. Asio's reactor re-registers a socket for every
// wait and sets it non-blocking by an ioctl of its own; here a socket made
// non-blocking when it is made costs one epoll_ctl in all, and the set
// itself is one descriptor in Asio's reactor, drained whole at each wake.
#pragma once

#include <cstdint>
#include <memory>

#include "exporter/core/asio.h"

class readiness_poller : public boost::asio::execution_context::service {
  public:
    // What a watched socket tells: called on the io_context's thread, with
    // the epoll events that came (EPOLLIN, EPOLLRDHUP, EPOLLERR...).
    class watcher {
      public:
        virtual void ready(std::uint32_t events) = 0;

      protected:
        ~watcher() = default;
    };

    static boost::asio::execution_context::id id;
    explicit readiness_poller(boost::asio::execution_context& context);
    ~readiness_poller() override;

    // The poller of the io_context `executor` belongs to.
    static readiness_poller& of(const boost::asio::any_io_executor& executor);

    // Watches `fd` for `events`, edge-triggered, telling `who`, until the
    // socket is closed; `who` must outlive it. Returns false when epoll
    // refuses, or no set can be made (no descriptor left). Throws nothing.
    bool watch(int fd, std::uint32_t events, watcher& who);

  private:
    void shutdown() override;
    // Makes the epoll set when there is none yet. Returns false when it
    // cannot be made.
    bool open();
    void arm();

    boost::asio::io_context::executor_type executor_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> set_;
};
