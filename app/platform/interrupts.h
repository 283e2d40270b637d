// The interrupt key and the other signals that would end the process: how
// the program ends on them, or notes them to stop cleanly.
#pragma once

#include <cstdint>
#include <functional>

namespace app_platform {

/// What interrupted() gives for the interrupt key (Ctrl-C, Ctrl-Break) and
/// for a request to terminate: 128 plus the signal's number.
constexpr int INTERRUPT_KEY_STATUS = 130;
constexpr int TERMINATE_STATUS = 143;
constexpr int HANG_UP_STATUS = 129;

/// From now on every signal that would end the process (Ctrl-C, a request
/// to terminate, a closed pipe, an alarm, ...) ends it at once with status
/// 128 plus its number (130 for Ctrl-C), after removing the temporary files
/// that add_interrupt_cleanup names; a file grown past its size limit makes
/// the write fail instead.
void install_interrupt_handler();

/// The most temporary files that an interrupt removes at once.
constexpr int MOST_CLEANUP_FILES = 8;

/// Adds a temporary file to those an interrupt removes. False when there are
/// MOST_CLEANUP_FILES already, or the path is too long to keep.
bool add_interrupt_cleanup(const char* path);

/// Forgets a temporary file: it is in place, or gone.
void forget_interrupt_cleanup(const char* path);

/// Runs `work` with interrupts held off: one that comes meanwhile takes
/// effect once it returns, so files that `work` puts in place (forgetting
/// their temporary names) are all in place or none is.
void without_interrupts(const std::function<void()>& work);

/// From now on an interrupt (Ctrl-C) or a request to terminate only marks
/// the process as interrupted, for interrupted() to tell.
void watch_interrupts();

/// The exit status that the first interrupt since watch_interrupts() asks
/// for (130 for Ctrl-C), or 0 while there has been none.
int interrupted();

/// Forgets the interrupt noted so far: interrupted() gives 0 again.
void clear_interrupt();

/// From now on, a process stopped (Ctrl-Z) and then continued is noted for
/// take_continued(), and the wait for a key under way ends (EINTR), so that
/// a line editor can put the terminal back the way it needs it: the shell
/// leaves it in line mode. Nothing stops a process so on Windows.
void watch_continue();

/// Whether the process was continued since it was last asked; asking
/// forgets it.
bool take_continued();

/// What an interrupt does beside being noted: action(context), called from
/// the signal handler (POSIX) or the console's control thread (Windows), so
/// it must be safe there; a wait that it ends, ends at once. nullptr: none.
using interrupt_action = void (*)(void* context);
void set_interrupt_action(interrupt_action action, void* context);

/// Ends the process at once with `status`, standard output and standard
/// error flushed, whatever other threads are doing.
[[noreturn]] void exit_now(int status);

}  // namespace app_platform
