// How a status query ended, and the one table from each ending to its message
// and its label. Both programs report failures from this table alone.
#pragma once

// Every way a query can end: the first is success, the rest are the failures
// in the order the run can meet them.
enum class status_outcome {
    complete,            // both counts read
    usage,               // not one or two arguments (the tool only)
    socket_failed,       // no UDP socket could be made
    resolve_failed,      // no numeric address and no IPv4 address for the name
    send_failed,         // the query could not go out
    event_not_created,   // Windows: the wait's event object could not be made
    event_not_selected,  // Windows: the event could not be tied to the socket
    timed_out,           // nothing came from the server in time
    receive_failed,      // empty, oversized, or an error the exchange reported
    no_signature,        // the reply is shorter than 4 bytes
    bad_signature,       // the reply does not open with "BNXR"
    no_port_fields,      // the reply is shorter than 10 bytes
    no_user_count,       // the reply is 10 bytes long
    no_max_user_count,   // the reply is 11 bytes long
};

inline constexpr int status_outcome_count = static_cast<int>(status_outcome::no_max_user_count) + 1;

// The fixed line, newline included, that reports `outcome` on standard error;
// empty for `complete`. The usage line is a format with one %s, the program's
// name.
const char* outcome_message(status_outcome outcome);

// A short lower-case name for `outcome` ("complete", "timed_out", ...), fit
// for a metric label.
const char* outcome_label(status_outcome outcome);
