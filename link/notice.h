// The one way in which the instrument link reports a failure.
#pragma once

/// Receives each notice in turn: the text and the caption.
using notice_sink = void (*)(const char* text, const char* caption);

/// Shows a notice: hands it to the installed sink, or to the platform's
/// notice when none is installed. Returns once the notice has been seen.
void show_notice(const char* text, const char* caption);

/// Installs a sink for every later notice (nullptr restores the platform's)
/// and returns the one it replaces.
notice_sink set_notice_sink(notice_sink sink);
