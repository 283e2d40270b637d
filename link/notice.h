// The one way in which the instrument link reports a failure to the person
// at the machine.
#pragma once

#include "link.h"

/// Shows a notice through the installed sink (see set_notice_sink) and
/// returns once it has been seen; nothing when no sink is installed.
void show_notice(const char* text, const char* caption);
