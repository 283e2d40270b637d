// The interactive console's history file on POSIX systems: where it is, the
// lock that sessions at once take turns under, and the file replaced whole
// as -o replaces its file.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace interactive {

/// Holds the advisory lock on the history's folder while it lives (a lock on
/// the file itself would stay with the file that is replaced).
class history_lock {
public:
    explicit history_lock(const std::string& path);
    ~history_lock();
    history_lock(const history_lock&) = delete;
    history_lock& operator=(const history_lock&) = delete;

private:
    int folder_ = -1;
};

/// Whether the file at `path` is missing or a history (libedit's own first
/// line is there): a file of the user's that is not is left alone.
bool is_history_or_missing(const std::string& path);

/// Takes out of the history file the lines longer than any command (left by
/// hand, or by an older version): loaded, each would make every later
/// command slow and large. The file is replaced under the history's lock,
/// taken here where `take_lock`.
void drop_overlong_lines(const std::string& path, bool take_lock);

/// Replaces the history with what `write` writes to the stream it is given
/// (false: it failed, and the history stays as it was): whole, so that a
/// crash leaves the old file or the new one, and the user's alone.
bool replace_history(const std::string& path, const std::function<bool(std::FILE*)>& write);

/// Makes the folders of `path` that are missing, readable only by the user.
void make_history_folders(const std::string& path);

}  // namespace interactive
