// The reply reader as the tool uses it: the counts, or one message on
// standard error naming what the reply lacks.
#include <cstdio>

#include "tool/status_query.h"

namespace {

// As with the run's messages, a failure to write one has nowhere to go.
// Marked cold so that the compiler lays the whole reply's path out straight.
[[gnu::cold]] void report_malformed(status_outcome outcome) {
    (void)std::fputs(outcome_message(outcome), stderr);
}

}  // namespace

bool read_status_reply(const std::uint8_t*& position, std::uint64_t& remaining,
                       std::uint8_t& user_count, std::uint8_t& max_user_count) {
    const status_outcome outcome =
        read_reply_counts(position, remaining, user_count, max_user_count);
    if (outcome != status_outcome::complete) {
        report_malformed(outcome);
        return false;
    }
    return true;
}
