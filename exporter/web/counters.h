// What the exporter counts for /metrics: probes by outcome, answers by status
// code, probes in flight and open connections, kept in atomics that the
// connections and the handler update from every thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "exporter/core/exposition.h"
#include "exporter/web/connection_table.h"

struct exporter_counters {
    std::atomic<std::uint64_t> probes[status_outcome_count] = {};
    std::atomic<std::uint64_t> answers[answered_code_count] = {};
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> probes_cancelled{0};

    exporter_state snapshot(std::uint64_t max_in_flight, const connection_table& table) const {
        exporter_state state;
        for (int i = 0; i < status_outcome_count; ++i) {
            state.probes[i] = probes[i].load();
        }
        for (std::size_t i = 0; i < answered_code_count; ++i) {
            state.answers[i] = answers[i].load();
        }
        state.in_flight = in_flight.load();
        state.max_in_flight = max_in_flight;
        state.probes_cancelled = probes_cancelled.load();
        state.connections = table.open();
        state.max_connections = table.limit();
        state.connections_closed_for_room = table.closed_for_room();
        return state;
    }

    void count_answer(unsigned status) {
        for (std::size_t i = 0; i < answered_code_count; ++i) {
            if (answered_codes[i] == status) {
                answers[i].fetch_add(1);
            }
        }
    }
};

// Holds a place among the probes in flight for as long as it lives, when
// `needed` (a probe that sends; a kept result needs none). admitted() tells
// whether it has one, or needed none.
class flight_ticket {
  public:
    flight_ticket(std::atomic<std::uint64_t>& in_flight, std::uint64_t limit, bool needed = true)
        : in_flight_(in_flight), holds_(needed) {
        if (holds_ && in_flight_.fetch_add(1) >= limit) {
            in_flight_.fetch_sub(1);
            holds_ = false;
            admitted_ = false;
        }
    }
    ~flight_ticket() {
        if (holds_) {
            in_flight_.fetch_sub(1);
        }
    }
    flight_ticket(const flight_ticket&) = delete;
    flight_ticket& operator=(const flight_ticket&) = delete;
    bool admitted() const {
        return admitted_;
    }

  private:
    std::atomic<std::uint64_t>& in_flight_;
    bool holds_;
    bool admitted_ = true;
};
