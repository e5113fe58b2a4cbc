// The outcome table: every outcome has its own label, fit for a metric label,
// and every failure a message of one line.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "status/outcome.h"

namespace {

TEST(OutcomeTable, EachOutcomeHasItsOwnLabelAndOneLineMessage) {
    std::set<std::string> labels;
    for (int index = 0; index < status_outcome_count; ++index) {
        const auto outcome = static_cast<status_outcome>(index);
        const std::string label = outcome_label(outcome);
        const std::string message = outcome_message(outcome);
        SCOPED_TRACE(label);

        EXPECT_TRUE(labels.insert(label).second) << "label used twice";
        EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
        if (outcome == status_outcome::complete) {
            EXPECT_EQ(message, "");
        } else {
            ASSERT_FALSE(message.empty());
            EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line, ending in a newline";
        }
    }
}

}  // namespace
