// The lookups on Linux: each name in flight is a c-ares channel of its own,
// made from the system's configuration read once and driven by the
// io_context (its sockets watched by stream descriptors, its timeouts by a
// timer). A channel whose answer came goes back to a few kept for the next
// names, its socket open; one that nobody waits for any more is destroyed,
// which cancels its query.

#include <ares.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "exporter/core/address_text.h"
#include "exporter/core/asio.h"
#include "exporter/probe/name_resolver.h"

namespace asio = boost::asio;

namespace {

// c-ares keeps process-wide state of its own, set up once.
struct ares_library {
    ares_library() {
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
            throw std::runtime_error("c-ares could not start");
        }
    }
};

struct waiter {
    asio::steady_timer* deadline = nullptr;  // null once the lookup stopped waiting
    bool done = false;
    std::optional<name_resolver::address> answer;
};

}  // namespace

struct name_resolver::state : std::enable_shared_from_this<name_resolver::state> {
    struct job;

    // One socket of a job's channel, as c-ares wants it watched.
    struct watched_socket {
        asio::posix::stream_descriptor descriptor;
        bool want_read = false;
        bool want_write = false;
        bool reading = false;
        bool writing = false;
        explicit watched_socket(asio::io_context& io, int fd) : descriptor(io, fd) {}
    };

    struct job : std::enable_shared_from_this<job> {
        std::string name;
        ares_channel channel = nullptr;
        std::weak_ptr<state> owner;
        asio::steady_timer timer;
        std::map<int, std::unique_ptr<watched_socket>> sockets;
        std::vector<std::shared_ptr<waiter>> waiters;
        bool asking = false;     // its query has not been answered
        bool destroyed = false;  // its channel is gone
        explicit job(asio::io_context& io) : timer(io) {}
    };

    asio::io_context& io;
    ares_options options{};
    int option_mask = 0;
    std::unordered_map<std::string, std::shared_ptr<job>> jobs;
    std::vector<std::shared_ptr<job>> idle;  // answered, ready for another name
    std::uint64_t begun = 0;

    // Enough for the names a thread asks at once under load; more are made
    // and destroyed as needed.
    static constexpr std::size_t most_idle = 64;

    explicit state(asio::io_context& context) : io(context) {}

    ~state() {
        for (auto& [name, j] : jobs) {
            end(*j);
        }
        for (const std::shared_ptr<job>& j : idle) {
            end(*j);
        }
        ares_destroy_options(&options);
    }

    // The system's configuration, read once into options that every job's
    // channel is made from, so no lookup reads /etc/resolv.conf again.
    void read_configuration() {
        static const ares_library library;
        ares_channel probe = nullptr;
        if (ares_init(&probe) != ARES_SUCCESS) {
            throw std::runtime_error("c-ares could not read the system's resolver configuration");
        }
        const int saved = ares_save_options(probe, &options, &option_mask);
        ares_destroy(probe);
        if (saved != ARES_SUCCESS) {
            throw std::runtime_error("c-ares could not keep the resolver configuration");
        }
        // A channel kept for the next name keeps its socket too.
        options.flags |= ARES_FLAG_STAYOPEN;
        option_mask |= ARES_OPT_FLAGS;
    }

    // Watches what c-ares asks to be watched on one of a job's sockets.
    static void socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto* j = static_cast<job*>(data);
        auto found = j->sockets.find(fd);
        if (readable == 0 && writable == 0) {
            if (found != j->sockets.end()) {
                // c-ares closes the socket itself; the descriptor lets go first.
                boost::system::error_code ignored;
                found->second->descriptor.cancel(ignored);
                (void)found->second->descriptor.release();
                j->sockets.erase(found);
            }
            return;
        }
        const std::shared_ptr<state> owner = j->owner.lock();
        if (!owner) {
            return;
        }
        if (found == j->sockets.end()) {
            found = j->sockets.emplace(fd, std::make_unique<watched_socket>(owner->io, fd)).first;
        }
        found->second->want_read = readable != 0;
        found->second->want_write = writable != 0;
        arm(j->shared_from_this(), fd);
    }

    static void arm(const std::shared_ptr<job>& j, int fd) {
        const auto found = j->sockets.find(fd);
        if (found == j->sockets.end() || j->destroyed) {
            return;
        }
        watched_socket& s = *found->second;
        if (s.want_read && !s.reading) {
            s.reading = true;
            s.descriptor.async_wait(
                asio::posix::descriptor_base::wait_read,
                [j, fd](const boost::system::error_code& error) { ready(j, fd, error, true); });
        }
        if (s.want_write && !s.writing) {
            s.writing = true;
            s.descriptor.async_wait(
                asio::posix::descriptor_base::wait_write,
                [j, fd](const boost::system::error_code& error) { ready(j, fd, error, false); });
        }
    }

    static void ready(const std::shared_ptr<job>& j, int fd, const boost::system::error_code& error,
                      bool read) {
        const auto found = j->sockets.find(fd);
        if (found != j->sockets.end()) {
            (read ? found->second->reading : found->second->writing) = false;
        }
        if (error || j->destroyed || found == j->sockets.end()) {
            return;
        }
        ares_process_fd(j->channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        arm(j, fd);
        schedule_timeout(j);
    }

    // c-ares's own retries and timeouts, on the job's timer.
    static void schedule_timeout(const std::shared_ptr<job>& j) {
        if (j->destroyed) {
            return;
        }
        timeval wait{};
        if (ares_timeout(j->channel, nullptr, &wait) == nullptr) {
            return;  // nothing pending
        }
        j->timer.expires_after(std::chrono::seconds(wait.tv_sec) +
                               std::chrono::microseconds(wait.tv_usec));
        j->timer.async_wait([j](const boost::system::error_code& error) {
            if (error || j->destroyed) {
                return;
            }
            ares_process_fd(j->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            schedule_timeout(j);
        });
    }

    static void answered(void* data, int status, int, hostent* host) {
        auto* j = static_cast<job*>(data);
        if (j->destroyed) {
            return;  // the channel is being destroyed
        }
        j->asking = false;
        std::optional<address> answer;
        if (status == ARES_SUCCESS && host != nullptr && host->h_addrtype == AF_INET &&
            host->h_length == 4 && host->h_addr_list != nullptr &&
            host->h_addr_list[0] != nullptr) {
            address::bytes_type bytes;
            std::memcpy(bytes.data(), host->h_addr_list[0], bytes.size());
            answer = address(bytes);
        }
        for (const std::shared_ptr<waiter>& w : j->waiters) {
            if (w->deadline != nullptr) {
                w->answer = answer;
                w->done = true;
                w->deadline->cancel();
            }
        }
        j->waiters.clear();
        // Not from inside c-ares's own call: the channel goes once it returned.
        if (const std::shared_ptr<state> owner = j->owner.lock()) {
            asio::post(owner->io, [owner, keep = j->shared_from_this()] { owner->forget(*keep); });
        }
    }

    // The job's name is done with: a channel whose query is still out is
    // destroyed, an answered one kept for another name.
    void forget(job& j) {
        const auto found = jobs.find(j.name);
        std::shared_ptr<job> kept;
        if (found != jobs.end() && found->second.get() == &j) {
            kept = std::move(found->second);
            jobs.erase(found);
        }
        if (j.asking || j.destroyed || !kept || idle.size() >= most_idle) {
            end(j);
            return;
        }
        j.waiters.clear();
        idle.push_back(std::move(kept));
    }

    // Destroys the job's channel, which ends its queries and closes its sockets.
    static void end(job& j) {
        if (j.destroyed) {
            return;
        }
        j.destroyed = true;
        boost::system::error_code ignored;
        j.timer.cancel(ignored);
        ares_destroy(j.channel);
        j.channel = nullptr;
        j.sockets.clear();
    }

    // A job for `name`, its channel made (or kept from an earlier name) but
    // its query not yet asked.
    std::shared_ptr<job> make_job(const std::string& name) {
        ++begun;
        if (!idle.empty()) {
            std::shared_ptr<job> j = std::move(idle.back());
            idle.pop_back();
            j->name = name;
            jobs.emplace(name, j);
            return j;
        }
        auto j = std::make_shared<job>(io);
        j->name = name;
        j->owner = weak_from_this();
        ares_options own = options;
        own.sock_state_cb = socket_state;
        own.sock_state_cb_data = j.get();
        if (ares_init_options(&j->channel, &own, option_mask | ARES_OPT_SOCK_STATE_CB) !=
            ARES_SUCCESS) {
            return nullptr;
        }
        jobs.emplace(name, j);
        return j;
    }

    // Asks; a name in the hosts file is answered before this returns.
    static void ask(const std::shared_ptr<job>& j) {
        j->asking = true;
        ares_gethostbyname(j->channel, j->name.c_str(), AF_INET, answered, j.get());
        schedule_timeout(j);
    }
};

const std::size_t name_resolver::kept_descriptors = name_resolver::state::most_idle;

name_resolver::name_resolver(asio::io_context& io, unsigned) : state_(std::make_shared<state>(io)) {
    state_->read_configuration();
}

name_resolver::~name_resolver() = default;

std::uint64_t name_resolver::lookups_begun() const {
    return state_->begun;
}

asio::awaitable<std::optional<name_resolver::address>> name_resolver::lookup(
    const std::string& name, asio::steady_timer& deadline) {
    if (const std::optional<address> numeric = read_numeric_ipv4(name)) {
        co_return numeric;
    }
    auto me = std::make_shared<waiter>();
    me->deadline = &deadline;
    std::shared_ptr<state::job> j;
    const auto found = state_->jobs.find(name);
    if (found != state_->jobs.end()) {
        j = found->second;
        j->waiters.push_back(me);
    } else {
        j = state_->make_job(name);
        if (!j) {
            co_return std::nullopt;
        }
        j->waiters.push_back(me);
        state::ask(j);
    }
    // The deadline may move later while the lookup runs (a shared probe
    // that another request joined): the wait goes on until the answer or the
    // deadline as it then stands.
    while (!me->done && deadline.expiry() > std::chrono::steady_clock::now()) {
        boost::system::error_code ended;
        co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
    me->deadline = nullptr;
    if (!me->done) {
        auto& waiting = j->waiters;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), me), waiting.end());
        if (waiting.empty()) {
            state_->forget(*j);  // nobody waits: its queries end now
        }
        co_return std::nullopt;
    }
    co_return me->answer;
}
