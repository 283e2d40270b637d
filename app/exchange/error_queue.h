// The instrument's error queue (SYST:ERR?), read until it is empty.
#pragma once

#include <string>

#include "session.h"

namespace exchange {

/// Empties the error queue over the session's open connection, showing each
/// entry on standard error as an error after `after` (escaped: the
/// instrument chose the text), or with `after` empty as an earlier one, of
/// no command known. The number of entries found (at most 100 are read), or
/// -1 when the queue could not be read (the reason has been shown).
int empty_error_queue(instrument_session& instrument, const std::string& after);

}  // namespace exchange
