// The pages but the probe's: /, with the servers at a glance and the walk
// that refreshes them while it is looked at; /sd; /metrics; /-/reload.
#include <algorithm>
#include <boost/version.hpp>
#include <chrono>

#include "exporter/base/descriptors.h"
#include "exporter/core/server_pages.h"
#include "exporter/web/handler.h"
#include "exporter/web/process_metrics.h"

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

std::string boost_version() {
    return std::to_string(BOOST_VERSION / 100000) + "." +
           std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100);
}

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// The servers' page is looked at while it was loaded this recently; it
// reloads itself every 15 s.
constexpr std::chrono::seconds page_watched{60};

// Rows on the servers' page at most: beyond that it counts them.
constexpr std::size_t most_rows_shown = 1000;

// The page's refreshes take at most this share of the probes in flight, so
// that a long list never crowds out the scrapes.
std::size_t page_refresh_share(std::uint64_t max_in_flight) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(max_in_flight / 8));
}

}  // namespace

http_response request_handler::reload() {
    std::string error;
    if (!services_.reload || services_.reload(error)) {
        return text_response(200, "reloaded\n", "text/plain; charset=utf-8");
    }
    return refusal_response(500, "the reload failed, and the settings before it stay: " + error);
}

http_response request_handler::sd() {
    if (services_.servers != nullptr) {
        return text_response(200, sd_page(*services_.servers->current()), sd_content_type);
    }
    return refusal_response(404, "no servers file: start the exporter with --servers.file");
}

asio::awaitable<http_response> request_handler::index() {
    if (services_.servers == nullptr || services_.board == nullptr) {
        co_return text_response(200, index_page(link_prefix(options_), own_url(options_)),
                                "text/html; charset=utf-8");
    }
    const steady_clock::time_point now = steady_clock::now();
    const bool first_look =
        now.time_since_epoch().count() - services_.page_seen.load() >
        std::chrono::duration_cast<steady_clock::duration>(page_watched).count();
    services_.page_seen = now.time_since_epoch().count();
    if (!services_.refreshing.exchange(true)) {
        asio::co_spawn(io_, refresh_listed(), asio::detached);
    }
    if (first_look) {
        // A moment for the refreshes it began, so that a first look shows
        // the servers that answer at once.
        asio::steady_timer pause(io_);
        for (int i = 0; i < 20 && services_.refreshing.load(); ++i) {
            pause.expires_after(std::chrono::milliseconds(50));
            boost::system::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    const std::shared_ptr<const server_list> servers = services_.servers->current();
    server_summary summary;
    std::vector<server_row> rows;
    const steady_clock::time_point shown_at = steady_clock::now();
    for (const server_group& group : *servers) {
        for (const probe_target& target : group.targets) {
            const std::string key = shown_target(target);
            const std::optional<server_board::server_state> known = services_.board->state_of(key);
            server_row row;
            if (known && known->probed) {
                row.probed = true;
                row.status = known->last.status;
                row.age_seconds = seconds_between(known->last.sent, shown_at);
                if (row.status.outcome != status_outcome::complete) {
                    row.down_seconds = seconds_between(known->down_since, shown_at);
                    if (known->last_good) {
                        row.last_good = known->last_good->status;
                    }
                }
            }
            row.pending = !known || !known->probed || known->refreshing;
            if (!count_row(summary, row, most_rows_shown)) {
                continue;  // counted, not shown
            }
            row.target = key;
            row.labels = group.labels;
            rows.push_back(std::move(row));
        }
    }
    order_rows(rows, most_rows_shown);
    const unsigned refresh = summary.pending > 0 ? 2 : 15;
    co_return text_response(
        200, status_page(summary, rows, refresh, STATUS_QUERY_VERSION, link_prefix(options_)),
        "text/html; charset=utf-8");
}

// The page's refreshes under way, on one thread: how many, how many at
// most, and the timer a finished one cancels to wake the walk.
struct request_handler::refresh_slots {
    refresh_slots(asio::io_context& io, std::size_t most) : most_at_once(most), freed(io) {}
    bool full() const {
        return active >= most_at_once;
    }
    bool idle() const {
        return active == 0;
    }
    // Waits until one ends, or a second passes.
    asio::awaitable<void> wait() {
        freed.expires_after(std::chrono::seconds(1));
        boost::system::error_code ignored;
        co_await freed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    void ended() {
        --active;
        freed.cancel();
    }
    std::size_t active = 0;
    const std::size_t most_at_once;
    asio::steady_timer freed;
};

asio::awaitable<void> request_handler::refresh_listed() {
    // A server is probed from here only when its result is older than this,
    // however often the page is loaded.
    const steady_clock::duration stale = std::max<steady_clock::duration>(
        std::chrono::seconds(30), std::chrono::duration_cast<steady_clock::duration>(
                                      std::chrono::duration<double>(options_.probe_cache_seconds)));
    refresh_slots slots(io_, page_refresh_share(options_.max_in_flight));
    boost::system::error_code ignored;
    const auto watched = [this] {
        return steady_clock::now().time_since_epoch().count() - services_.page_seen.load() <=
               std::chrono::duration_cast<steady_clock::duration>(page_watched).count();
    };
    while (watched()) {
        const std::shared_ptr<const server_list> servers = services_.servers->current();
        std::size_t looked = 0;
        for (const server_group& group : *servers) {
            for (const probe_target& target : group.targets) {
                if (++looked % 256 == 0) {
                    // A long list takes turns with the thread's requests.
                    co_await asio::post(io_, asio::use_awaitable);
                }
                if (!services_.board->claim_refresh(shown_target(target), stale)) {
                    continue;
                }
                while (slots.full()) {
                    co_await slots.wait();
                }
                ++slots.active;
                asio::co_spawn(io_, refresh_one(target, slots), asio::detached);
            }
        }
        // Whatever is still new is awaited before the list is looked at again.
        while (!slots.idle()) {
            co_await slots.wait();
        }
        services_.refreshing = false;
        asio::steady_timer pause(io_, std::chrono::seconds(5));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!watched() || services_.refreshing.exchange(true)) {
            co_return;
        }
    }
    services_.refreshing = false;
    co_return;
}

// A copy of the target, as the coroutine's frame outlives the walk's step.
// cppcheck-suppress passedByValue
asio::awaitable<void> request_handler::refresh_one(probe_target target, refresh_slots& slots) {
    probe_control control(io_.get_executor());
    control.deadline.expires_after(max_probe_limit);
    std::optional<probe_answer> got = probe_.kept(target);
    const flight_ticket ticket(counters_.in_flight, options_.max_in_flight, !got);
    if (!ticket.admitted()) {
        if (services_.board != nullptr) {
            services_.board->release(shown_target(target));
        }
    } else {
        if (!got) {
            got = co_await probe_.run(target, control);
        }
        tell_board(target, *got);
    }
    slots.ended();
    co_return;
}

http_response request_handler::metrics() {
    exporter_state state = counters_.snapshot(options_.max_in_flight, connections_);
    state.probes_sent = services_.hub->sent();
    state.probes_shared = services_.hub->shared();
    state.probes_cached = services_.hub->cached_answers();
    state.out_of_descriptors_connections = out_of_descriptors_count(descriptor_use::connection);
    state.out_of_descriptors_probes = out_of_descriptors_count(descriptor_use::probe);
    state.process = read_process_state();
    if (services_.configs) {
        state.configs = services_.configs();
    }
    return text_response(200, exporter_page(state, STATUS_QUERY_VERSION, boost_version()),
                         exposition_content_type);
}
