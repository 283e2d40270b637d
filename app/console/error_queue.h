// The instrument's error queue (SYST:ERR?), read until it is empty.
#pragma once

#include <string>

#include "link/link.h"

namespace console {

/// Empties the error queue over the open connection, showing each entry on
/// standard error as an error after `after` (escaped: the instrument chose
/// the text). The number of entries found (at most 100 are read), or -1
/// when the queue could not be read (the reason has been shown).
int empty_error_queue(link_record* link, const std::string& after, char* chunk, int chunk_size);

}  // namespace console
