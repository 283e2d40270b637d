/*
 * Drains the instrument's error queue by sending SYST:ERR? and reading each short reply until one
 * begins with code 0, reporting every other entry on standard error. A cap on entries stops an
 * instrument that never reports an empty queue from looping forever.
 */
#include "error_queue.h"

#include <cstdlib>

#include "common/text.h"
#include "messages.h"
#include "reply_reader.h"

namespace exchange {

namespace {

// The cap on entries read in one call.
constexpr int MOST_ERRORS_PER_CHECK = 100;
// The bound on one reply.
constexpr std::size_t MOST_ERROR_REPLY_BYTES = 4096;

}  // namespace

int empty_error_queue(instrument_session& instrument, const std::string& after) {
    static const std::string query = "SYST:ERR?\n";
    const std::string lead = after.empty() ? "earlier instrument error"
                                           : "instrument error after '" + shown(after) + "'";
    for (int found = 0; found < MOST_ERRORS_PER_CHECK; ++found) {
        std::string entry;
        std::string error;
        // When send fails, error is still empty and nothing more is said here; a reading failure
        // names the query.
        if (!instrument.send(query) ||
            !read_short_reply(instrument, MOST_ERROR_REPLY_BYTES, &entry, &error)) {
            if (!error.empty()) {
                say(shown(query) + ": " + error);
            }
            return -1;
        }
        entry = shown(entry);
        // "0,..." or "+0,...": the queue is empty.
        char* end = nullptr;
        // strtol takes a sign, so "+0,..." and "0,..." both give 0; when end equals the start
        // there is no number, and the entry is reported as an error, not taken as the end.
        const long code = std::strtol(entry.c_str(), &end, 10);
        if (end != entry.c_str() && code == 0) {
            return found;
        }
        // The instrument chose this text: shown escaped, it cannot drive the
        // terminal or pass for a line of zelquip's.
        say(lead + ": " + text::for_terminal(entry));
    }
    // With lead "earlier instrument error" this reads "earlier instrument errors: the queue did
    // not empty after 100 entries".
    say(lead + "s: the queue did not empty after " + std::to_string(MOST_ERRORS_PER_CHECK) +
        " entries");
    return MOST_ERRORS_PER_CHECK;
}

}  // namespace exchange
