// Line editing on POSIX systems with libedit (BSD licence); the history
// file it keeps is history_file.h's. The library is
// loaded when the interactive console starts, not when the program does:
// the identification query and the batch console never pay for it.
#include <dlfcn.h>
#include <histedit.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>

#include "app/exchange/commands.h"
#include "app/platform/interrupts.h"
#include "app/platform/terminal.h"
#include "history_file.h"
#include "line_editor.h"

namespace interactive {

namespace {

// The library's functions, looked up once it is loaded.
struct libedit {
    EditLine* (*init)(const char*, FILE*, FILE*, FILE*);
    void (*end)(EditLine*);
    int (*set)(EditLine*, int, ...);
    const char* (*gets)(EditLine*, int*);
    const LineInfo* (*line)(EditLine*);
    int (*insertstr)(EditLine*, const char*);
    void (*deletestr)(EditLine*, int);
    void (*push)(EditLine*, const char*);
    int (*source)(EditLine*, const char*);
    History* (*history_init)();
    void (*history_end)(History*);
    int (*history)(History*, HistEvent*, int, ...);
};

// Loads the library: false with the reason.
bool load(libedit* functions, std::string* why) {
    void* library = dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *why = std::string("line editing is off: ") + dlerror();
        return false;
    }
    bool found = true;
    auto take = [&](auto& function, const char* name) {
        void* symbol = dlsym(library, name);
        found = found && symbol != nullptr;
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    take(functions->init, "el_init");
    take(functions->end, "el_end");
    take(functions->set, "el_set");
    take(functions->gets, "el_gets");
    take(functions->line, "el_line");
    take(functions->insertstr, "el_insertstr");
    take(functions->deletestr, "el_deletestr");
    take(functions->push, "el_push");
    take(functions->source, "el_source");
    take(functions->history_init, "history_init");
    take(functions->history_end, "history_end");
    take(functions->history, "history");
    if (!found) {
        *why = "line editing is off: libedit.so.2 lacks a function it needs";
        dlclose(library);
        return false;
    }
    return true;
}

// Ctrl-C arrives as a signal; the reader hands the editor this key in its
// place, bound to giving up the line.
constexpr wchar_t INTERRUPT_KEY = 3;

class edit_line_editor final : public line_editor {
public:
    edit_line_editor(const libedit& functions, std::string history_path, completer complete)
        : el_(functions), history_path_(std::move(history_path)), complete_(std::move(complete)) {}

    ~edit_line_editor() override {
        if (editor_ != nullptr) {
            el_.end(editor_);
        }
        if (history_ != nullptr) {
            el_.history_end(history_);
        }
        current = nullptr;
    }

    bool start(std::FILE* out, std::string* why) {
        if (!history_path_.empty() && !is_history_or_missing(history_path_)) {
            std::fprintf(stderr,
                         "zelquip: the history is not kept: %s is not a history file, and is "
                         "left as it is\n",
                         history_path_.c_str());
            history_path_.clear();
        }
        history_ = open_history(lock::take);
        editor_ = el_.init("zelquip", stdin, out, stderr);
        if (history_ == nullptr || editor_ == nullptr) {
            *why = "line editing is off: libedit could not start";
            return false;
        }
        current = this;
        el_.set(editor_, EL_EDITOR, "emacs");
        // The program handles its signals; the editor reads through it.
        el_.set(editor_, EL_SIGNAL, 0);
        app_platform::watch_continue();
        el_.set(editor_, EL_HIST, el_.history, history_);
        el_.set(editor_, EL_PROMPT, &edit_line_editor::prompt);
        el_.set(editor_, EL_GETCFN, &edit_line_editor::read_key);
        el_.set(editor_, EL_ADDFN, "zelquip-complete", "complete a command", &complete_key);
        el_.set(editor_, EL_BIND, "^I", "zelquip-complete", nullptr);
        el_.set(editor_, EL_ADDFN, "zelquip-interrupt", "give up the line", &interrupt_key);
        el_.set(editor_, EL_BIND, "^C", "zelquip-interrupt", nullptr);
        // The user's own bindings in ~/.editrc, as every libedit program.
        el_.source(editor_, nullptr);
        return true;
    }

    line_status read_line(const std::string& prompt, std::string* line) override {
        prompt_ = prompt;
        given_up_ = false;
        failed_ = false;
        continued_ = false;
        app_platform::take_continued();  // a stop and continue before now is no concern here
        int count = 0;
        const char* text = el_.gets(editor_, &count);
        if (given_up_) {
            return line_status::interrupted;
        }
        if (failed_ || count < 0) {
            return line_status::failed;
        }
        if (text == nullptr || count == 0) {
            return line_status::end;
        }
        line->assign(text, static_cast<std::size_t>(count));
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
            line->pop_back();
        }
        return line_status::line;
    }

    void remember(const std::string& line) override {
        // A line too long to be sent is not worth keeping: it would only
        // make every later session load and rewrite it.
        if (!exchange::command_fits(line)) {
            return;
        }
        HistEvent event;
        el_.history(history_, &event, H_ENTER, line.c_str());
        if (history_path_.empty()) {
            return;
        }
        // The file as it is now, which other sessions may have added to,
        // with this line after it, read and replaced while no other session
        // does the same: sessions at once each keep their lines.
        const history_lock locked(history_path_);
        History* file = open_history(lock::held);
        if (file == nullptr) {
            return;
        }
        el_.history(file, &event, H_ENTER, line.c_str());
        replace_history(history_path_, [&](std::FILE* into) {
            return el_.history(file, &event, H_SAVE_FP, into) >= 0;
        });
        el_.history_end(file);
    }

private:
    // A history of at most HISTORY_LINES, repeats kept once, holding the
    // file's lines as they are now; nullptr when it cannot be made.
    enum class lock { take, held };

    History* open_history(lock history_lock_is) {
        History* made = el_.history_init();
        if (made == nullptr) {
            return nullptr;
        }
        HistEvent event;
        el_.history(made, &event, H_SETSIZE, HISTORY_LINES);
        el_.history(made, &event, H_SETUNIQUE, 1);
        if (!history_path_.empty()) {
            drop_overlong_lines(history_path_, history_lock_is == lock::take);
            el_.history(made, &event, H_LOAD, history_path_.c_str());
        }
        return made;
    }

    static char* prompt(EditLine*) { return current->prompt_.data(); }

    enum class key_wait { ready, interrupt, continued, stop, signal };

    // Waits until a key can be read, or a signal says otherwise. The
    // signals are held off while their marks are looked at and let in only
    // during the wait itself, so one that comes just before cannot be missed
    // until the next key.
    static key_wait wait_for_key() {
        sigset_t watched;
        sigemptyset(&watched);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCONT}) {
            sigaddset(&watched, signal_number);
        }
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &watched, &before);
        key_wait result = key_wait::ready;
        const int status = app_platform::interrupted();
        if (status == app_platform::INTERRUPT_KEY_STATUS) {
            app_platform::clear_interrupt();
            result = key_wait::interrupt;
        } else if (status != 0) {
            result = key_wait::stop;
        } else if (app_platform::take_continued()) {
            result = key_wait::continued;
        } else {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (ppoll(&input, 1, nullptr, &before) < 0) {
                result = key_wait::signal;  // looked at again on the next turn
            }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return result;
    }

    // Reads one key: a character of the terminal's encoding, or the
    // interrupt key when Ctrl-C came while waiting.
    static int read_key(EditLine*, wchar_t* key) {
        std::mbstate_t state{};
        for (;;) {
            switch (wait_for_key()) {
                case key_wait::interrupt:
                    *key = INTERRUPT_KEY;
                    return 1;
                case key_wait::continued:
                    // Back from Ctrl-Z: the key bound to giving up the line
                    // puts the terminal right and draws the line again.
                    current->continued_ = true;
                    *key = INTERRUPT_KEY;
                    return 1;
                case key_wait::stop:
                    current->failed_ = true;
                    return -1;
                case key_wait::signal:
                    continue;
                case key_wait::ready:
                    break;
            }
            char byte = 0;
            const ssize_t got = read(STDIN_FILENO, &byte, 1);
            if (got == 0) {
                return 0;
            }
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                current->failed_ = true;
                return -1;
            }
            wchar_t character = 0;
            const std::size_t used = std::mbrtowc(&character, &byte, 1, &state);
            if (used == static_cast<std::size_t>(-2)) {
                continue;  // more bytes of the same character to come
            }
            if (used == static_cast<std::size_t>(-1)) {
                state = std::mbstate_t{};
                character = static_cast<unsigned char>(byte);
            }
            *key = character;
            return 1;
        }
    }

    // Gives up the line: it is ended as Enter ends one, so the terminal
    // moves past all of it and the next prompt starts a line of its own;
    // read_line then drops it.
    static unsigned char interrupt_key(EditLine* editor, int) {
        if (current->continued_) {
            current->continued_ = false;
            // The shell left the terminal in line mode: back to the
            // editor's own (the editor changes only what is not its own).
            current->el_.set(editor, EL_PREP_TERM, 0);
            current->el_.set(editor, EL_PREP_TERM, 1);
            return CC_REDISPLAY;
        }
        current->given_up_ = true;
        current->el_.push(editor, "\n");
        return CC_NORM;
    }

    static unsigned char complete_key(EditLine* editor, int) {
        edit_line_editor& self = *current;
        const LineInfo* info = self.el_.line(editor);
        const std::string before(info->buffer,
                                 static_cast<std::size_t>(info->cursor - info->buffer));
        const std::size_t blank = before.find_last_of(" \t");
        const std::string word = blank == std::string::npos ? before : before.substr(blank + 1);
        const std::vector<std::string> words = self.complete_(word);
        if (words.empty()) {
            return CC_ERROR;
        }
        // What every word has in common, case aside: it replaces what was
        // typed, so "*id" becomes "*IDN?".
        std::size_t common = words.front().size();
        for (const std::string& each : words) {
            std::size_t same = 0;
            while (same < common && same < each.size() &&
                   std::tolower(static_cast<unsigned char>(each[same])) ==
                       std::tolower(static_cast<unsigned char>(words.front()[same]))) {
                ++same;
            }
            common = same;
        }
        if (words.size() == 1 || common > word.size()) {
            self.el_.deletestr(editor, static_cast<int>(word.size()));
            self.el_.insertstr(editor, words.front().substr(0, common).c_str());
            return CC_REFRESH;
        }
        std::string list = "\n";
        for (const std::string& each : words) {
            list += each + "  ";
        }
        list += "\n";
        std::fputs(list.c_str(), stdout);
        std::fflush(stdout);
        return CC_REDISPLAY;
    }

    // The one editor of the process, for the library's callbacks.
    static inline edit_line_editor* current = nullptr;

    const libedit el_;
    std::string history_path_;
    completer complete_;
    EditLine* editor_ = nullptr;
    History* history_ = nullptr;
    std::string prompt_;
    bool given_up_ = false;
    bool failed_ = false;
    bool continued_ = false;
};

}  // namespace

std::unique_ptr<line_editor> open_line_editor(const std::string& history_path, std::FILE* out,
                                              completer complete, std::string* why) {
    libedit functions{};
    if (!load(&functions, why)) {
        return nullptr;
    }
    // The terminal's encoding, for the characters typed.
    std::setlocale(LC_CTYPE, "");
    if (!history_path.empty()) {
        make_history_folders(history_path);
    }
    auto editor = std::make_unique<edit_line_editor>(functions, history_path, std::move(complete));
    if (!editor->start(out, why)) {
        return nullptr;
    }
    return editor;
}

}  // namespace interactive

// libedit keeps a wide copy (wcsdup) of each name that el_set(EL_ADDFN) is
// given and never frees it: a few bytes, once a session. The program itself
// never calls wcsdup. LeakSanitizer, when the program is built with it, is
// told so (elsewhere the hook is never called); the library has no frame
// pointers, so the copy's stack ends at wcsdup.
extern "C" const char* __lsan_default_suppressions() { return "leak:wcsdup\n"; }
