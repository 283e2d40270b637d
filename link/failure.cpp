/*
 * Builds two lookup tables from the lists in failure.h, one row per result and per failure in the
 * order they are declared, so an enum's int value indexes its own row.
 */
#include "failure.h"

namespace {

const char* const RESULT_WORDS[] = {
#define LINK_RESULT_WORDS(name, words) words,
    LINK_RESULTS(LINK_RESULT_WORDS)
#undef LINK_RESULT_WORDS
};

const link_failure_facts FACTS[] = {
#define LINK_FAILURE_FACTS(name, text, caption, result, scan_reason, description) \
    {text, caption, link_result::result, scan_reason, description},
    LINK_FAILURES(LINK_FAILURE_FACTS)
#undef LINK_FAILURE_FACTS
};

}  // namespace

const char* link_result_words(int result) {
    constexpr int count = sizeof RESULT_WORDS / sizeof RESULT_WORDS[0];
    // A number outside the table gets fixed words instead of a row.
    return result >= 0 && result < count ? RESULT_WORDS[result] : "unknown result";
}

const link_failure_facts& link_facts(link_failure failure) {
    return FACTS[static_cast<int>(failure)];
}
