// How a status query ended: one list makes the outcomes, their messages,
// their labels and which program can meet each. Both programs report
// failures from this list alone.
#pragma once

// Which program can end a query this way: the tool alone meets its command
// line and the Windows event object of its wait; the exporter meets neither.
enum class outcome_programs : unsigned { tool = 1, exporter = 2, both = 3 };

// X(name, message, programs), in the order the run can meet them; the first
// is success. `name` is also the label. The usage line is a format with one
// %s, the program's name.
//   complete            both counts read
//   usage               not one or two arguments
//   socket_failed       no UDP socket could be made
//   resolve_failed      no numeric address and no IPv4 address for the name
//   send_failed         the query could not go out
//   event_not_created   Windows: the wait's event object could not be made
//   event_not_selected  Windows: the event could not be tied to the socket
//   timed_out           nothing came from the server in time
//   receive_failed      empty, oversized, or an error the exchange reported
//   no_signature        the reply is shorter than 4 bytes
//   bad_signature       the reply does not open with "BNXR"
//   no_port_fields      the reply is shorter than 10 bytes
//   no_user_count       the reply is 10 bytes long
//   no_max_user_count   the reply is 11 bytes long
#define STATUS_OUTCOMES(X)                                                 \
    X(complete, "", both)                                                  \
    X(usage, "Usage: %s <server-address> [server-port]\n", tool)           \
    X(socket_failed, "Failed to create socket.\n", both)                   \
    X(resolve_failed, "Failed to resolve hostname.\n", both)               \
    X(send_failed, "sendto failed.\n", both)                               \
    X(event_not_created, "Failed to create event.\n", tool)                \
    X(event_not_selected, "WSAEventSelect failed.\n", tool)                \
    X(timed_out, "Timed out.\n", both)                                     \
    X(receive_failed, "recvfrom failed.\n", both)                          \
    X(no_signature, "Malformed packet (no signature)\n", both)             \
    X(bad_signature, "Malformed packet (bad signature)\n", both)           \
    X(no_port_fields, "Malformed packet (no port/other unknowns)\n", both) \
    X(no_user_count, "Malformed packet (no user count)\n", both)           \
    X(no_max_user_count, "Malformed packet (no max user count)\n", both)

enum class status_outcome {
#define STATUS_OUTCOME_NAME(name, message, programs) name,
    STATUS_OUTCOMES(STATUS_OUTCOME_NAME)
#undef STATUS_OUTCOME_NAME
};

// Every outcome, in order.
inline constexpr status_outcome every_outcome[] = {
#define STATUS_OUTCOME_VALUE(name, message, programs) status_outcome::name,
    STATUS_OUTCOMES(STATUS_OUTCOME_VALUE)
#undef STATUS_OUTCOME_VALUE
};
inline constexpr int status_outcome_count = sizeof every_outcome / sizeof every_outcome[0];

// Whether `program` can end a query with `outcome`.
constexpr bool outcome_met_by(status_outcome outcome, outcome_programs program) {
    constexpr outcome_programs met_by[] = {
#define STATUS_OUTCOME_PROGRAMS(name, message, programs) outcome_programs::programs,
        STATUS_OUTCOMES(STATUS_OUTCOME_PROGRAMS)
#undef STATUS_OUTCOME_PROGRAMS
    };
    return (static_cast<unsigned>(met_by[static_cast<int>(outcome)]) &
            static_cast<unsigned>(program)) != 0;
}

// The fixed line, newline included, that reports `outcome` on standard error;
// empty for `complete`.
const char* outcome_message(status_outcome outcome);

// The outcome's name ("complete", "timed_out", ...), fit for a metric label.
const char* outcome_label(status_outcome outcome);
