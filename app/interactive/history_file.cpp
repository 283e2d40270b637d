#include "history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "app/exchange/commands.h"
#include "app/exchange/output.h"
#include "line_editor.h"

namespace interactive {

namespace {

// The file holds each line encoded, a byte taking one to four; a line
// longer than this can only be longer than any command.
constexpr std::size_t MOST_HISTORY_LINE_BYTES = 4 * exchange::MOST_COMMAND_BYTES;

// Reads `file` line by line, holding at most one line of the longest kept,
// and writes the lines that are not too long to `to` (when given). Whether
// there was a line too long (when writing: whether all went well).
bool copy_short_lines(std::FILE* file, exchange::reply_output* to) {
    bool too_long = false;
    bool written = true;
    std::string line;
    for (int c = std::getc(file);; c = std::getc(file)) {
        if (c != '\n' && c != EOF) {
            if (line.size() <= MOST_HISTORY_LINE_BYTES) {
                line += static_cast<char>(c);
            }
            continue;
        }
        if (line.size() > MOST_HISTORY_LINE_BYTES) {
            too_long = true;
        } else if (to != nullptr && !line.empty()) {
            std::string error;
            line += c == EOF ? "" : "\n";
            written = written && to->write(line.data(), line.size(), &error);
        }
        line.clear();
        if (c == EOF) {
            return to == nullptr ? too_long : written && std::ferror(file) == 0;
        }
    }
}

}  // namespace

history_lock::history_lock(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    folder_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (folder_ >= 0 && flock(folder_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

history_lock::~history_lock() {
    if (folder_ >= 0) {
        close(folder_);  // which lets the lock go
    }
}

bool is_history_or_missing(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return true;
    }
    static const char header[] = "_HiStOrY_V2_";
    char start[sizeof header] = "";
    const std::size_t got = std::fread(start, 1, sizeof header - 1, file);
    std::fclose(file);
    return got == 0 || std::memcmp(start, header, sizeof header - 1) == 0;
}

void drop_overlong_lines(const std::string& path, bool take_lock) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    if (copy_short_lines(file, nullptr)) {
        std::optional<history_lock> locked;
        if (take_lock) {
            locked.emplace(path);
            std::fclose(file);  // read again as it is under the lock
            file = std::fopen(path.c_str(), "rb");
        }
        exchange::reply_output replaced;
        std::string error;
        if (file != nullptr && std::fseek(file, 0, SEEK_SET) == 0 &&
            (!replaced.open(path, &error, app_platform::new_file::private_) ||
             !copy_short_lines(file, &replaced) || !replaced.commit(&error))) {
            std::fprintf(stderr, "zelquip: the history keeps its long lines: %s\n",
                         error.empty() ? "cannot write it" : error.c_str());
        }
    }
    if (file != nullptr) {
        std::fclose(file);
    }
}

bool replace_history(const std::string& path, const std::function<bool(std::FILE*)>& write) {
    exchange::reply_output replaced;
    std::string error;
    return replaced.open(path, &error, app_platform::new_file::private_) &&
           write(replaced.stream()) && replaced.commit(&error);
}

void make_history_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), S_IRWXU);
    }
}

std::string history_file() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/zelquip/history";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state/zelquip/history";
    }
    return "";
}

}  // namespace interactive
