// The terminal and the standard streams: notices in front of the user,
// whether a stream is a terminal, binary output.
#pragma once

namespace app_platform {

/// Puts a link notice in front of the user and returns once it has been
/// seen: a line on standard error, or a message box that waits for its OK.
void show_notice(const char* text, const char* caption);

/// True when the standard stream `stream` (0 input, 1 output, 2 error) is a
/// terminal.
bool is_terminal(int stream);

/// The width in characters of the terminal that standard output is, or
/// `otherwise` when it is none.
int terminal_columns(int otherwise);

/// Makes a terminal on standard output take UTF-8 (a plot's braille cells),
/// where it must be told.
void use_utf8_output();

/// Puts standard output in binary mode, so reply bytes pass unchanged.
void set_binary_output();

/// Opens the standard streams that are not open on the null device, so that
/// no file the program opens takes their place. False when it cannot.
bool open_standard_streams();

}  // namespace app_platform
