// The identification query: "zelquip ADDRESS".
#pragma once

/// Sends "*idn?" to the instrument at `address` and prints
/// "Scope's reply: %s". 0 after a printed reply, 1 when any step failed (its
/// notice has been shown).
int identify(const char* address);
