// The messages and labels of the outcomes, made from their one list.
#include "status/outcome.h"

namespace {

struct outcome_text {
    const char* message;
    const char* label;
};

constexpr outcome_text outcome_texts[] = {
#define STATUS_OUTCOME_TEXT(name, message, programs) {message, #name},
    STATUS_OUTCOMES(STATUS_OUTCOME_TEXT)
#undef STATUS_OUTCOME_TEXT
};

}  // namespace

const char* outcome_message(status_outcome outcome) {
    return outcome_texts[static_cast<int>(outcome)].message;
}

const char* outcome_label(status_outcome outcome) {
    return outcome_texts[static_cast<int>(outcome)].label;
}
