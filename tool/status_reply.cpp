// The tool's failure line on standard error, and the reply reader as the
// tool uses it: the counts, or that one line naming what the reply lacks.
#include <cstdio>

#include "tool/status_query.h"

bool report_failure(status_outcome outcome) {
    (void)std::fputs(outcome_message(outcome), stderr);
    return false;
}

bool read_status_reply(const std::uint8_t*& position, std::uint64_t& remaining,
                       std::uint8_t& user_count, std::uint8_t& max_user_count) {
    const status_outcome outcome =
        read_reply_counts(position, remaining, user_count, max_user_count);
    if (outcome != status_outcome::complete) {
        return report_failure(outcome);
    }
    return true;
}
