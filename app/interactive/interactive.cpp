#include "interactive.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/console/block_filter.h"
#include "app/console/commands.h"
#include "app/console/error_queue.h"
#include "app/console/exit_status.h"
#include "app/console/messages.h"
#include "app/console/output.h"
#include "app/console/reply_reader.h"
#include "app/console/text.h"
#include "app/platform/console_platform.h"
#include "common/numbers.h"
#include "line_editor.h"
#include "link/link.h"

namespace console {

namespace {

constexpr int CHUNK_BYTES = 256 * 1024;

// .source files within .source files: a file that sources itself stops here.
constexpr int MOST_SOURCE_DEPTH = 8;

const char* const LOCAL_COMMANDS[] = {".help",   ".quit", ".exit",      ".timeout", ".trace",
                                      ".errors", ".save", ".reconnect", ".source"};

// The IEEE 488.2 common commands, and the error queue's query.
const char* const INSTRUMENT_COMMANDS[] = {
    "*CLS", "*ESE", "*ESE?", "*ESR?", "*IDN?", "*OPC",  "*OPC?", "*OPT?", "*PSC", "*PSC?",
    "*RCL", "*RST", "*SAV",  "*SRE",  "*SRE?", "*STB?", "*TRG",  "*TST?", "*WAI", "SYST:ERR?"};

const char* const HELP_TEXT =
    "Local commands:\n"
    "  .help               this list\n"
    "  .quit, .exit        end the session (so does Ctrl-D)\n"
    "  .timeout [SECONDS]  show or set the wait for the connection and for each\n"
    "                      piece of a reply\n"
    "  .trace on|off       describe every block sent and received\n"
    "  .errors on|off      after each command, show what the instrument's error\n"
    "                      queue (SYST:ERR?) held\n"
    "  .save FILE          write the last reply to FILE exactly as received\n"
    "  .save --block FILE  write just the data of the last reply's IEEE 488.2 block\n"
    "  .reconnect          close the connection and open it again\n"
    "  .source FILE        run the lines of FILE\n"
    "Any other line goes to the instrument; a line with '?' is a query, and its\n"
    "reply is shown. Ctrl-C gives up a reply (or the line being typed).\n";

bool starts_with_folded(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// 1234567 as "1,234,567".
std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The first word of `line` and what follows it, blanks between taken off.
std::pair<std::string, std::string> split_word(const std::string& line) {
    const std::size_t end = line.find_first_of(" \t");
    if (end == std::string::npos) {
        return {line, ""};
    }
    const std::size_t rest = line.find_first_not_of(" \t", end);
    return {line.substr(0, end), rest == std::string::npos ? "" : line.substr(rest)};
}

// Reads lines from standard input as they are typed, after a prompt: where
// the terminal's own line editing is all there is.
class plain_line_reader final : public console_platform::line_editor {
public:
    // The prompt goes to `out`: standard error where standard output is
    // not the terminal.
    explicit plain_line_reader(std::FILE* out) : out_(out) {}

    console_platform::line_status read_line(const std::string& prompt, std::string* line) override {
        std::fputs(prompt.c_str(), out_);
        std::fflush(out_);
        line->clear();
        for (;;) {
            const int c = std::getc(stdin);
            if (c == EOF) {
                const bool failed = std::ferror(stdin) != 0;
                std::clearerr(stdin);
                if (console_platform::interrupted() == 130) {
                    console_platform::clear_interrupt();
                    std::fputc('\n', out_);
                    return console_platform::line_status::interrupted;
                }
                if (failed || console_platform::interrupted() != 0) {
                    return console_platform::line_status::failed;
                }
                return line->empty() ? console_platform::line_status::end
                                     : console_platform::line_status::line;
            }
            if (c == '\n') {
                return console_platform::line_status::line;
            }
            // One byte past what fits, so that the line is known to be too long.
            if (line->size() <= MOST_COMMAND_BYTES) {
                line->push_back(static_cast<char>(c));
            }
        }
    }

    void remember(const std::string&) override {}

private:
    std::FILE* out_;
};

class interactive_session {
public:
    explicit interactive_session(const options& chosen)
        : address_(chosen.address),
          check_errors_(chosen.check_errors),
          summarise_(console_platform::is_terminal(1)),
          chunk_(CHUNK_BYTES) {
        // Failures are results here: the session shows them in its own
        // words and acts on them (reconnecting, reopening), and a failed
        // read closes the connection.
        connection_.timeout_seconds = chosen.timeout_seconds;
        if (chosen.trace) {
            connection_.trace = trace_block;
        }
    }

    ~interactive_session() {
        console_platform::set_interrupt_socket(-1);
        link_close(&connection_);
    }

    int run() {
        console_platform::install_interrupt_handler();
        console_platform::watch_interrupts();
        console_platform::set_binary_output();
        if (link_open(&connection_, address_.c_str()) != 0) {
            say("cannot connect to " + address_ + ": " + failure_description());
            return EXIT_FAILED;
        }
        return console_platform::is_terminal(0) ? run_on_terminal() : run_on_input();
    }

private:
    enum class outcome { done, failed, quit, stop };

    int run_on_terminal() {
        std::string why;
        std::FILE* const shown_on = console_platform::is_terminal(1) ? stdout : stderr;
        std::unique_ptr<console_platform::line_editor> editor = console_platform::open_line_editor(
            console_platform::history_file(), shown_on, completions, &why);
        if (editor == nullptr) {
            if (!why.empty()) {
                say(why);
            }
            editor = std::make_unique<plain_line_reader>(shown_on);
        }
        const std::string prompt = address_ + "> ";
        for (;;) {
            std::string line;
            switch (editor->read_line(prompt, &line)) {
                case console_platform::line_status::interrupted:
                    continue;
                case console_platform::line_status::end:
                    std::fputc('\n', shown_on);
                    return EXIT_OK;
                case console_platform::line_status::failed:
                    if (const int status = console_platform::interrupted()) {
                        return status;
                    }
                    say("cannot read the terminal");
                    return EXIT_FAILED;
                case console_platform::line_status::line:
                    break;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            editor->remember(line);
            const outcome result = carry_out(line, 0);
            if (result == outcome::quit) {
                return EXIT_OK;
            }
            if (result == outcome::stop) {
                return stop_status();
            }
        }
    }

    // Standard input is no terminal: the same commands, line by line, no
    // prompt; standard output carries only replies.
    int run_on_input() {
        command_source input({}, {"-"});
        std::string error;
        if (!input.open(&error)) {
            say(error);
            return EXIT_USAGE;
        }
        bool any_failed = false;
        for (;;) {
            std::string line;
            const command_source::result next = input.next(&line, &error);
            if (next == command_source::result::end) {
                return any_failed ? EXIT_FAILED : EXIT_OK;
            }
            if (next == command_source::result::failed) {
                if (const int status = console_platform::interrupted()) {
                    return status;
                }
                say(error);
                return EXIT_USAGE;
            }
            const outcome result = carry_out(line, 0);
            if (result == outcome::quit) {
                return any_failed ? EXIT_FAILED : EXIT_OK;
            }
            if (result == outcome::stop) {
                return stop_status();
            }
            any_failed = any_failed || result == outcome::failed;
        }
    }

    // Ctrl-C with no terminal to come back to, or a request to stop.
    int stop_status() const {
        if (exit_status_on_stop_ != 0) {
            return exit_status_on_stop_;
        }
        const int status = console_platform::interrupted();
        return status != 0 ? status : EXIT_INTERRUPTED;
    }

    // One line: a local command, or a command for the instrument.
    outcome carry_out(const std::string& typed, int depth) {
        std::string line = typed;
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.empty()) {
            return outcome::done;
        }
        outcome result = line[0] == '.' ? local(line, depth) : instrument(line);
        if (result == outcome::failed && console_platform::interrupted() != 0 &&
            !console_platform::is_terminal(0)) {
            result = outcome::stop;
        }
        const int status = console_platform::interrupted();
        if (status != 0 && status != EXIT_INTERRUPTED) {
            return outcome::stop;  // a request to terminate ends the session
        }
        return result;
    }

    outcome local(const std::string& line, int depth) {
        const auto [name, argument] = split_word(line);
        if (name == ".help") {
            inform(HELP_TEXT);
            return outcome::done;
        }
        if (name == ".quit" || name == ".exit") {
            return outcome::quit;
        }
        if (name == ".timeout") {
            if (argument.empty()) {
                inform("timeout: " + seconds_text(connection_.timeout_seconds) + " s\n");
                return outcome::done;
            }
            const auto seconds = numbers::parse_seconds(argument);
            if (!seconds) {
                say(".timeout needs seconds above 0 and at most 86400, such as 0.5, not '" +
                    argument + "'");
                return outcome::failed;
            }
            connection_.timeout_seconds = *seconds;
            return outcome::done;
        }
        if (name == ".trace" || name == ".errors") {
            if (argument != "on" && argument != "off") {
                say(name + " needs on or off");
                return outcome::failed;
            }
            if (name == ".trace") {
                connection_.trace = argument == "on" ? trace_block : nullptr;
            } else {
                check_errors_ = argument == "on";
            }
            return outcome::done;
        }
        if (name == ".save") {
            return save(argument);
        }
        if (name == ".reconnect") {
            return reconnect() ? outcome::done : outcome::failed;
        }
        if (name == ".source") {
            return source(argument, depth);
        }
        say("unknown command '" + text::for_terminal(name) + "' (see .help)");
        return outcome::failed;
    }

    outcome save(const std::string& argument) {
        auto [path, rest] = split_word(argument);
        const bool block = path == "--block";
        if (block) {
            path = rest;
        } else if (!rest.empty()) {
            path = argument;  // a name with blanks in it
        }
        if (path.empty()) {
            say(".save needs a file name: .save FILE or .save --block FILE");
            return outcome::failed;
        }
        if (!have_reply_) {
            say(".save: there is no reply yet");
            return outcome::failed;
        }
        std::string data;
        if (block) {
            block_filter filter(
                [](void* context, const char* bytes, std::size_t length) {
                    static_cast<std::string*>(context)->append(bytes, length);
                    return true;
                },
                &data);
            if (!filter.feed(last_reply_.data(), last_reply_.size()) || !filter.finish()) {
                say(".save --block: the last " + filter.error());
                return outcome::failed;
            }
        }
        const std::string& bytes = block ? data : last_reply_;
        reply_output file;
        std::string error;
        if (!file.open(path, &error) || !file.write(bytes.data(), bytes.size(), &error) ||
            !file.commit(&error)) {
            say(error);
            return outcome::failed;
        }
        inform("saved " + grouped(bytes.size()) + " bytes to " + text::for_terminal(path) + "\n");
        return outcome::done;
    }

    outcome source(const std::string& path, int depth) {
        if (path.empty()) {
            say(".source needs a file name");
            return outcome::failed;
        }
        if (depth >= MOST_SOURCE_DEPTH) {
            say(".source " + text::for_terminal(path) + ": more than " +
                std::to_string(MOST_SOURCE_DEPTH) + " files within each other");
            return outcome::failed;
        }
        command_source lines({}, {path});
        std::string error;
        if (!lines.open(&error)) {
            say(error);
            return outcome::failed;
        }
        outcome result = outcome::done;
        for (;;) {
            std::string line;
            const command_source::result next = lines.next(&line, &error);
            if (next == command_source::result::end) {
                return result;
            }
            if (next == command_source::result::failed) {
                say(error);
                return outcome::failed;
            }
            const outcome each = carry_out(line, depth + 1);
            if (each == outcome::quit || each == outcome::stop) {
                return each;
            }
            if (each == outcome::failed) {
                result = outcome::failed;
            }
            // Ctrl-C gives up the rest of the file too.
            if (console_platform::interrupted() != 0) {
                return outcome::failed;
            }
        }
    }

    // Sends `command` and shows its reply. A command that finds the
    // connection closed (its send fails, or the instrument closes before any
    // byte of the reply) goes once more on a new connection.
    outcome instrument(const std::string& command) {
        if (!command_fits(command)) {
            say("the command is longer than the 1 MiB an instrument takes");
            return outcome::failed;
        }
        const std::string message = command + "\n";
        const bool query = command.find('?') != std::string::npos;
        for (int attempt = 0;; ++attempt) {
            if (connection_.connected != 1 && !reconnect()) {
                return outcome::failed;
            }
            console_platform::set_interrupt_socket(connection_.socket_handle);
            const bool sent =
                link_write(&connection_, message.c_str(), static_cast<int>(message.size()), 1) == 0;
            int status = 0;
            reply_collector reply(MOST_KEPT_REPLY_BYTES);
            if (sent && query) {
                status = link_read_stream(&connection_, chunk_.data(), CHUNK_BYTES,
                                          reply_collector::take, &reply);
            }
            console_platform::set_interrupt_socket(-1);
            if (console_platform::interrupted() == EXIT_INTERRUPTED) {
                return abandon();
            }
            const link_failure failure = connection_.failure;
            const bool found_closed =
                !sent ? failure == link_failure::send_header || failure == link_failure::send_data
                      : status != 0 && failure == link_failure::closed;
            if (found_closed && attempt == 0) {
                link_close(&connection_);
                say("the connection to " + address_ + " was closed; sending '" +
                    text::for_terminal(command) + "' again on a new one");
                continue;
            }
            if (!sent || status != 0) {
                const std::string why =
                    failure == link_failure::stopped ? reply.stop_reason() : failure_description();
                say(text::for_terminal(command) + ": " + why);
                after_failed_read(failure);
                return outcome::failed;
            }
            if (query) {
                last_reply_ = std::move(reply.text());
                have_reply_ = true;
                if (!show(last_reply_)) {
                    return outcome::stop;
                }
            }
            return check_errors_ && !empty_queue(command) ? outcome::failed : outcome::done;
        }
    }

    // After a reply that failed, the connection is closed. It is opened
    // again at once where the instrument is still there, so that the next
    // reply starts clean; a connection the instrument closed is opened by
    // the next command.
    void after_failed_read(link_failure failure) {
        link_close(&connection_);
        if (failure == link_failure::read_timeout || failure == link_failure::bad_header ||
            failure == link_failure::stopped) {
            open_again();
        }
    }

    // Ctrl-C while a reply was awaited.
    outcome abandon() {
        link_close(&connection_);
        if (!console_platform::is_terminal(0)) {
            return outcome::stop;
        }
        std::fputc('\n', stderr);
        say("reply given up; the connection is opened again");
        open_again();
        // Ctrl-C pressed again while it opened asks for nothing more.
        console_platform::clear_interrupt();
        return outcome::failed;
    }

    // Closes the connection and opens it again; says why when it cannot.
    bool open_again() {
        link_close(&connection_);
        if (link_open(&connection_, address_.c_str()) != 0) {
            say("cannot reconnect to " + address_ + ": " + failure_description());
            return false;
        }
        return true;
    }

    bool reconnect() {
        if (!open_again()) {
            return false;
        }
        say("reconnected to " + address_);
        return true;
    }

    bool empty_queue(const std::string& command) {
        const int found =
            empty_error_queue(&connection_, command + "\n", chunk_.data(), CHUNK_BYTES);
        if (found < 0 && connection_.failure != link_failure::none) {
            say("SYST:ERR?: " + failure_description());
            after_failed_read(connection_.failure);
        }
        return found == 0;
    }

    // A reply on standard output: on a terminal, text as it is and anything
    // else as one line that says what it was; elsewhere, byte for byte.
    bool show(const std::string& reply) {
        if (summarise_) {
            if (const auto summary = reply_summary(reply)) {
                std::fprintf(stdout, "%s\n", summary->c_str());
            } else {
                std::fwrite(reply.data(), 1, reply.size(), stdout);
                if (reply.empty() || reply.back() != '\n') {
                    std::fputc('\n', stdout);
                }
            }
        } else {
            std::fwrite(reply.data(), 1, reply.size(), stdout);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            say("cannot write standard output: " + std::string(std::strerror(errno)));
            exit_status_on_stop_ = EXIT_FAILED;
            return false;
        }
        return true;
    }

    // What a local command tells: with the replies on a terminal, beside
    // them on standard error otherwise.
    void inform(const std::string& text) const {
        std::FILE* to = console_platform::is_terminal(0) ? stdout : stderr;
        std::fputs(text.c_str(), to);
        std::fflush(to);
    }

    std::string failure_description() const {
        switch (connection_.failure) {
            case link_failure::read_timeout:
                return "no reply within " + seconds_text(connection_.timeout_seconds) + " s";
            case link_failure::closed:
                return "the instrument closed the connection";
            default:
                return text::for_terminal(link_failure_text(&connection_));
        }
    }

    std::string address_;
    bool check_errors_;
    bool summarise_;
    link_record connection_;
    std::vector<char> chunk_;
    std::string last_reply_;
    bool have_reply_ = false;
    int exit_status_on_stop_ = 0;
};

}  // namespace

std::vector<std::string> completions(const std::string& word) {
    std::vector<std::string> found;
    for (const char* each : LOCAL_COMMANDS) {
        if (starts_with_folded(each, word)) {
            found.emplace_back(each);
        }
    }
    for (const char* each : INSTRUMENT_COMMANDS) {
        if (starts_with_folded(each, word)) {
            found.emplace_back(each);
        }
    }
    return found;
}

std::optional<std::string> reply_summary(std::string_view reply) {
    if (reply.size() >= 2 && reply[0] == '#' && reply[1] >= '0' && reply[1] <= '9') {
        const std::size_t digits = static_cast<std::size_t>(reply[1] - '0');
        std::size_t length = 0;
        bool whole = false;
        if (digits == 0) {
            length = reply.size() - 2 - (reply.back() == '\n' ? 1 : 0);
            whole = true;
        } else if (reply.size() >= 2 + digits) {
            whole = true;
            for (std::size_t i = 2; i < 2 + digits; ++i) {
                whole = whole && std::isdigit(static_cast<unsigned char>(reply[i])) != 0;
                length = length * 10 + static_cast<std::size_t>(reply[i] - '0');
            }
            whole = whole && 2 + digits + length <= reply.size();
        }
        if (whole) {
            return "(an IEEE 488.2 block of " + grouped(length) + " data bytes in a reply of " +
                   grouped(reply.size()) +
                   ": .save --block FILE keeps the data, .save FILE the whole reply)";
        }
    }
    for (std::size_t at = 0; at < reply.size();) {
        const unsigned char byte = static_cast<unsigned char>(reply[at]);
        if ((byte >= 0x20 && byte < 0x7f) || byte == '\n' || byte == '\r' || byte == '\t') {
            ++at;
            continue;
        }
        const std::size_t length = byte >= 0x80 ? text::utf8_length(reply.substr(at)) : 0;
        // C1 controls (U+0080 to U+009F) move terminals as C0 ones do.
        const bool control =
            length == 2 && byte == 0xc2 && static_cast<unsigned char>(reply[at + 1]) < 0xa0;
        if (length == 0 || control) {
            return "(a binary reply of " + grouped(reply.size()) + " bytes: .save FILE keeps it)";
        }
        at += length;
    }
    return std::nullopt;
}

int run_interactive(const options& chosen) {
    interactive_session session(chosen);
    return session.run();
}

}  // namespace console
