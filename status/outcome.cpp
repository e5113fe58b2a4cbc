// The table from each outcome of a status query to its message and label.
#include "status/outcome.h"

namespace {

struct outcome_text {
    const char* message;
    const char* label;
};

// In the order of status_outcome; the static_assert below keeps them in step.
constexpr outcome_text outcome_texts[] = {
    {"", "complete"},
    {"Usage: %s <server-address> [server-port]\n", "usage"},
    {"Failed to create socket.\n", "socket_failed"},
    {"Failed to resolve hostname.\n", "resolve_failed"},
    {"sendto failed.\n", "send_failed"},
    {"Failed to create event.\n", "event_not_created"},
    {"WSAEventSelect failed.\n", "event_not_selected"},
    {"Timed out.\n", "timed_out"},
    {"recvfrom failed.\n", "receive_failed"},
    {"Malformed packet (no signature)\n", "no_signature"},
    {"Malformed packet (bad signature)\n", "bad_signature"},
    {"Malformed packet (no port/other unknowns)\n", "no_port_fields"},
    {"Malformed packet (no user count)\n", "no_user_count"},
    {"Malformed packet (no max user count)\n", "no_max_user_count"},
};
static_assert(sizeof outcome_texts / sizeof outcome_texts[0] == status_outcome_count,
              "one row for every outcome");

}  // namespace

const char* outcome_message(status_outcome outcome) {
    return outcome_texts[static_cast<int>(outcome)].message;
}

const char* outcome_label(status_outcome outcome) {
    return outcome_texts[static_cast<int>(outcome)].label;
}
