// The probe's road: the lookup, the kept result, the hub.
#include "exporter/probe/probe.h"

namespace asio = boost::asio;
using std::chrono::steady_clock;

target_probe::target_probe(asio::io_context& io, probe_hub& hub, unsigned lookup_threads,
                           unsigned retries)
    : hub_(hub), resolver_(io, lookup_threads), retries_(retries) {}

std::optional<probe_answer> target_probe::kept(const probe_target& target) {
    if (target.kind == host_kind::name) {
        return std::nullopt;
    }
    const asio::ip::udp::endpoint server(asio::ip::make_address(target.host), target.port);
    std::optional<probe_result> result = hub_.cached(server);
    if (!result) {
        return std::nullopt;
    }
    probe_answer answer;
    answer.result = *result;
    answer.from = probe_hub::source::cached;
    answer.server = server;
    return answer;
}

asio::awaitable<probe_answer> target_probe::run(const probe_target& target, probe_control& control,
                                                std::string* reply) {
    probe_answer answer;
    asio::ip::udp::endpoint server;
    if (target.kind == host_kind::name) {
        const steady_clock::time_point asked = steady_clock::now();
        answer.looked_up = co_await resolver_.lookup(target.host, control.deadline);
        answer.lookup_seconds = std::chrono::duration<double>(steady_clock::now() - asked).count();
        if (!answer.looked_up) {
            answer.result.status.outcome = status_outcome::resolve_failed;
            answer.result.sent = asked;
            co_return answer;
        }
        server = asio::ip::udp::endpoint(*answer.looked_up, target.port);
        answer.server = server;
        if (std::optional<probe_result> result = hub_.cached(server)) {
            answer.result = *result;
            answer.from = probe_hub::source::cached;
            co_return answer;
        }
    } else {
        server = asio::ip::udp::endpoint(asio::ip::make_address(target.host), target.port);
        answer.server = server;
    }
    const probe_hub::answer got = co_await hub_.probe(server, control, retries_, reply);
    answer.result = got.result;
    answer.from = got.from;
    co_return answer;
}
