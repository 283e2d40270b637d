/*
 * Loads an instrument description from a TOML file. The file is read whole, and a guard against
 * keys with too many dotted parts runs over the text before it reaches the parser. A private
 * reader object then walks the parsed tables and checks every key and value. The top level may
 * hold identity, an [errors] table, and arrays of [[dialogue]] and [[property]] tables. Each
 * dialogue pairs a header pattern and its arguments with a reply and a delay, and each property
 * has a set command, a query, an initial value and a range or a list of values. The first fault
 * stops reading and is written to the caller's error text as path:line: reason, and no partial
 * description comes back.
 */
#include "reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

// The parser's own header-only form: nothing to link, on Windows too; its
// failures come back as results, not exceptions. Its assertions are off,
// whatever the build: some do not hold for every text, where its own checks
// that follow answer with the error (see CMakeLists.txt).
#define TOML_HEADER_ONLY 1
// These must be defined before the include below for the header to see them.
#define TOML_EXCEPTIONS 0
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

namespace instrument_file {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Checked in read_delay(), whose message repeats this figure, so the two change together.
constexpr double MOST_DELAY_SECONDS = 3600;

// The bytes of the regular file at `path`, whole, or the reason there are
// none. Its size is looked at first: a file too large for a reply is not
// read at all.
bool whole_file(const std::string& path, std::string* into, std::string* why) {
    // The error_code overloads turn filesystem failures into the "cannot be read" answer instead
    // of exceptions.
    std::error_code failed;
    // A missing path or a directory stops here.
    if (!std::filesystem::is_regular_file(path, failed)) {
        *why = "cannot be read";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    if (failed) {
        *why = "cannot be read";
        return false;
    }
    if (size > MOST_REPLY_FILE_BYTES) {
        *why = "is larger than the 1 GiB a reply may be";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *why = "cannot be read";
        return false;
    }
    // The buffer is sized from file_size() before any reading, so the size check above bounds the
    // allocation.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // An empty file skips fread and comes back as an empty string, which counts as read whole.
    const std::size_t read = size > 0 ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
    // Nothing more than the size said: a file that grew meanwhile is read
    // again another time.
    const bool whole = read == bytes.size() && std::fgetc(file) == EOF && !std::ferror(file);
    // Closed before the check, so the handle is released on both paths.
    std::fclose(file);
    if (!whole) {
        *why = "cannot be read";
        return false;
    }
    *into = std::move(bytes);
    return true;
}

// Where the text is: code, a comment, or one of TOML's four strings.
enum class text_place { code, comment, basic, literal, basic_lines, literal_lines };

// In code, at `at`: the comment or string that begins there, `at` moved to
// the last of the characters that open it; code where none begins.
text_place opened_in_code(std::string_view text, std::size_t& at) {
    const char c = text[at];
    if (c == '#') {
        return text_place::comment;
    }
    // Triple quotes are tried before single ones, so """ does not read as an empty string followed
    // by a quote. `at` is left on the third quote for the caller's loop to step past.
    if (text.substr(at, 3) == "\"\"\"" || text.substr(at, 3) == "\'\'\'") {
        at += 2;
        return c == '"' ? text_place::basic_lines : text_place::literal_lines;
    }
    if (c == '"' || c == '\'') {
        return c == '"' ? text_place::basic : text_place::literal;
    }
    return text_place::code;
}

// Inside a string or a comment, at `at`: where the text is after the
// characters there, `at` moved past an escape or to the last character of
// what closes the string.
text_place after_in_text(std::string_view text, std::size_t& at, text_place where) {
    // A backslash in a basic string skips the next character, so \" does not close it; literal
    // strings have no escapes. A comment is never closed here and lasts until the newline the
    // caller handles.
    const char c = text[at];
    const bool escape =
        c == '\\' && (where == text_place::basic || where == text_place::basic_lines);
    if (escape) {
        ++at;
        return where;
    }
    const bool closes = (where == text_place::basic && c == '"') ||
                        (where == text_place::literal && c == '\'') ||
                        (where == text_place::basic_lines && text.substr(at, 3) == "\"\"\"") ||
                        (where == text_place::literal_lines && text.substr(at, 3) == "\'\'\'");
    if (!closes) {
        return where;
    }
    if (where == text_place::basic_lines || where == text_place::literal_lines) {
        at += 2;
    }
    return text_place::code;
}

// The line of the first key or table name with more than MOST_KEY_PARTS
// dotted parts, or 0: the parser follows each part one level deeper, and a
// key of hundreds of thousands of parts would overflow its stack. Dots in
// strings and comments are no parts; nor, on one line, are more than a few
// dots in numbers, which no line of this format holds enough of.
int line_of_deep_key(std::string_view text) {
    // Dots are counted per line and only in code; the line is returned as soon as its count passes
    // MOST_KEY_PARTS.
    int line = 1;
    int dots = 0;
    text_place where = text_place::code;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // A newline is looked at before anything else and ends comments and one-line strings,
        // while multi-line strings carry on.
        if (c == '\n') {
            ++line;
            dots = 0;
            // A string that does not end at its line is the parser's to
            // refuse.
            if (where == text_place::comment || where == text_place::basic ||
                where == text_place::literal) {
                where = text_place::code;
            }
        } else if (where != text_place::code) {
            where = after_in_text(text, at, where);
        } else if (const text_place opened = opened_in_code(text, at); opened != text_place::code) {
            where = opened;
        } else if (c == '.' && ++dots > MOST_KEY_PARTS) {
            return line;
        }
    }
    return 0;
}

// Reads the file's tables into a description, or says what is wrong and
// where; nothing is kept from a file with any fault.
class reader {
public:
    // error_ points at the caller's string, which must outlive the reader and is written only when
    // something fails.
    reader(std::string path, std::string* error) : path_(std::move(path)), error_(error) {}

    std::optional<instrument_description> read(std::string_view text) {
        // This runs before toml::parse, because the parser itself is what a very deep key would
        // overflow.
        if (const int line = line_of_deep_key(text); line != 0) {
            return fail(line, "a key or table name of more than " + std::to_string(MOST_KEY_PARTS) +
                                  " dotted parts");
        }
        // The path is given so the parser's own errors name the file.
        toml::parse_result parsed = toml::parse(text, path_);
        if (!parsed) {
            const toml::parse_error& wrong = parsed.error();
            return fail(static_cast<int>(wrong.source().begin.line),
                        std::string(wrong.description()));
        }
        const toml::table& top = parsed.table();
        if (!known_keys(top, {"identity", "errors", "dialogue", "property"})) {
            return std::nullopt;
        }
        instrument_description made;
        // Defaults are set first; text_of() leaves them alone when the file has no such key.
        made.identity = "ZELQUIP,SIMULATED-SCOPE,SIM00001,0.1.0";
        made.unknown_error = "-113,\"Undefined header\"";
        // The calls stop at the first failure, which has already written the error.
        if (!text_of(top, "identity", &made.identity) || !read_errors(top, &made) ||
            !read_dialogues(top, &made) || !read_properties(top, &made)) {
            return std::nullopt;
        }
        return made;
    }

private:
    // Returns nullopt_t so callers returning any optional can write "return fail(...)".
    std::nullopt_t fail(int line, const std::string& what) {
        *error_ = path_ + ":" + std::to_string(line) + ": " + what;
        return std::nullopt;
    }

    // The line where the node begins, counted from 1.
    static int line_of(const toml::node& node) {
        return static_cast<int>(node.source().begin.line);
    }

    // Every key of `table` is one of `known`: a misspelt key is a fault,
    // not a setting silently left out.
    bool known_keys(const toml::table& table, std::initializer_list<std::string_view> known) {
        // Keys are checked in the table's own order, and the first unknown one met is the one
        // reported.
        for (auto&& [key, value] : table) {
            if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
                fail(line_of(value), "unknown key '" + std::string(key.str()) + "'");
                return false;
            }
        }
        return true;
    }

    // The string at `key`, where there is one.
    bool text_of(const toml::table& table, std::string_view key, std::string* into) {
        // An absent key is no fault and leaves *into as it was, so the caller's default stands.
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return true;
        }
        if (!node->is_string()) {
            fail(line_of(*node), std::string(key) + " must be a text in quotes");
            return false;
        }
        *into = node->as_string()->get();
        return true;
    }

    // The array of tables at `key` ([[key]]), each with its line.
    bool tables_of(const toml::table& top, std::string_view key,
                   std::vector<const toml::table*>* into) {
        const toml::node* node = top.get(key);
        if (node == nullptr) {
            return true;
        }
        const toml::array* list = node->as_array();
        // A single [key] table or an array of plain values is refused here.
        if (list == nullptr || !list->is_array_of_tables()) {
            fail(line_of(*node),
                 std::string(key) + " must be written [[" + std::string(key) + "]]");
            return false;
        }
        for (const toml::node& each : *list) {
            // as_table() cannot be null here, as is_array_of_tables() has held for every element.
            into->push_back(each.as_table());
        }
        return true;
    }

    bool read_errors(const toml::table& top, instrument_description* made) {
        const toml::node* node = top.get("errors");
        if (node == nullptr) {
            return true;
        }
        if (!node->is_table()) {
            fail(line_of(*node), "errors must be a table: [errors]");
            return false;
        }
        return known_keys(*node->as_table(), {"unknown"}) &&
               text_of(*node->as_table(), "unknown", &made->unknown_error);
    }

    // Callers make sure `key` is present, since its node is looked up again for the line number
    // after text_of().
    bool header_of(const toml::table& table, std::string_view key, bool query,
                   std::optional<scpi_pattern>* into, std::string* arguments) {
        std::string written;
        if (!text_of(table, key, &written)) {
            return false;
        }
        const int line = line_of(*table.get(key));
        // One text gives both parts: "SOUR:VOLT 5" yields the header "SOUR:VOLT" and the arguments
        // "5".
        const message_parts parts = split_message(written);
        std::string why;
        *into = scpi_pattern::parse(parts.header, &why);
        if (!*into) {
            fail(line, why);
            return false;
        }
        // A `query` entry must end in '?' and a `command` entry must not.
        if ((*into)->is_query() != query) {
            fail(line, query ? "a query ends in '?': '" + written + "'"
                             : "a command has no '?': '" + written + "' (a query is query = ...)");
            return false;
        }
        *arguments = parts.arguments;
        return true;
    }

    bool read_dialogues(const toml::table& top, instrument_description* made) {
        std::vector<const toml::table*> tables;
        if (!tables_of(top, "dialogue", &tables)) {
            return false;
        }
        // Dialogues are kept in the order the file gives them.
        for (const toml::table* table : tables) {
            dialogue each;
            if (!read_dialogue(*table, &each)) {
                return false;
            }
            made->dialogues.push_back(std::move(each));
        }
        return true;
    }

    bool read_dialogue(const toml::table& table, dialogue* into) {
        if (!known_keys(table, {"query", "command", "reply", "reply_hex", "reply_file", "delay"})) {
            return false;
        }
        const int line = line_of(table);
        const bool query = table.contains("query");
        // Equal means both keys or neither, and both are refused.
        if (query == table.contains("command")) {
            fail(line, "a dialogue has a query or a command (one of them)");
            return false;
        }
        std::optional<scpi_pattern> header;
        if (!header_of(table, query ? "query" : "command", query, &header, &into->arguments)) {
            return false;
        }
        into->header = *header;
        const int replies = static_cast<int>(table.contains("reply")) +
                            static_cast<int>(table.contains("reply_hex")) +
                            static_cast<int>(table.contains("reply_file"));
        // A query needs exactly one reply key and a command none: a query with both reply and
        // reply_hex counts 2 and fails.
        if (query != (replies == 1)) {
            fail(line, query ? "a query has one reply: reply, reply_hex or reply_file"
                             : "a command gets no reply");
            return false;
        }
        // The reply is read only for queries; a delay is read for both and left as it was when
        // absent.
        return (!query || read_reply(table, into)) && read_delay(table, &into->delay_seconds);
    }

    bool read_reply(const toml::table& table, dialogue* into) {
        std::string reply;
        if (!read_reply_bytes(table, &reply)) {
            return false;
        }
        // The reply bytes are held as a shared pointer to a constant string.
        into->reply = std::make_shared<const std::string>(std::move(reply));
        return true;
    }

    bool read_reply_bytes(const toml::table& table, std::string* into) {
        if (table.contains("reply")) {
            if (!text_of(table, "reply", into)) {
                return false;
            }
            // A text reply always ends in a newline: "1.5" becomes "1.5\n" and "" becomes "\n".
            // Hex and file replies are taken as they are.
            if (into->empty() || into->back() != '\n') {
                *into += '\n';
            }
            return true;
        }
        std::string written;
        if (table.contains("reply_hex")) {
            return text_of(table, "reply_hex", &written) &&
                   hex_bytes(written, line_of(*table.get("reply_hex")), into);
        }
        if (!text_of(table, "reply_file", &written)) {
            return false;
        }
        const int line = line_of(*table.get("reply_file"));
        // A NUL would cut the name short once it is handed to fopen through c_str().
        if (written.empty() || written.find('\0') != std::string::npos) {
            fail(line, "reply_file needs the name of a file (without NUL characters)");
            return false;
        }
        // Beside the instrument file, unless the name is a whole path.
        const std::size_t slash = path_.find_last_of("/\\");
        // A leading slash or backslash, or a drive letter such as "C:", makes the name whole.
        // Otherwise, with path_ "dir/scope.toml", the name "idn.bin" becomes "dir/idn.bin".
        const bool whole =
            written[0] == '/' || written[0] == '\\' || (written.size() > 1 && written[1] == ':');
        const std::string file =
            whole || slash == std::string::npos ? written : path_.substr(0, slash + 1) + written;
        std::string why;
        if (!whole_file(file, into, &why)) {
            fail(line, "reply_file " + file + " " + why);
            return false;
        }
        return true;
    }

    // Blanks may stand anywhere, even inside a byte: "49 44 0a" gives three bytes, and "4 1" gives
    // the single byte 0x41.
    bool hex_bytes(const std::string& written, int line, std::string* into) {
        std::string digits;
        for (const char c : written) {
            if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
                digits += c;
            } else if (!is_blank(c)) {
                fail(line,
                     std::string("reply_hex holds hexadecimal digits and blanks, not '") + c + "'");
                return false;
            }
        }
        // An empty or odd count of digits is refused, so every byte gets two digits.
        if (digits.empty() || digits.size() % 2 != 0) {
            fail(line, "reply_hex needs two hexadecimal digits a byte");
            return false;
        }
        into->clear();
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            // stoi cannot fail here, as every digit was checked above.
            into->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
        return true;
    }

    bool number_of(const toml::node& node, double* into) {
        if (const auto value = node.value<double>()) {
            *into = *value;
            // Infinities and NaN are refused, so every range and delay is a finite number.
            return std::isfinite(*into);
        }
        return false;
    }

    bool read_delay(const toml::table& table, double* into) {
        const toml::node* node = table.get("delay");
        if (node == nullptr) {
            return true;
        }
        // Both ends are allowed: 0 and 3600 pass.
        if (!number_of(*node, into) || *into < 0 || *into > MOST_DELAY_SECONDS) {
            fail(line_of(*node), "delay is seconds from 0 to 3600");
            return false;
        }
        return true;
    }

    bool read_properties(const toml::table& top, instrument_description* made) {
        std::vector<const toml::table*> tables;
        if (!tables_of(top, "property", &tables)) {
            return false;
        }
        for (const toml::table* table : tables) {
            const std::optional<property> each = read_property(*table);
            if (!each) {
                return false;
            }
            made->properties.push_back(*each);
        }
        return true;
    }

    // A property needs a command holding a header alone and an initial value; its query, error
    // text and allowed values are optional.
    std::optional<property> read_property(const toml::table& table) {
        if (!known_keys(table, {"command", "query", "value", "range", "values", "error"})) {
            return std::nullopt;
        }
        const int line = line_of(table);
        if (!table.contains("command") || !table.contains("value")) {
            return fail(line, "a property has a command and a value");
        }
        std::optional<scpi_pattern> set;
        std::optional<scpi_pattern> query;
        std::string arguments;
        if (!header_of(table, "command", false, &set, &arguments)) {
            return std::nullopt;
        }
        if (!arguments.empty()) {
            return fail(line_of(*table.get("command")),
                        "a property's command is its header alone, without a value");
        }
        if (table.contains("query")) {
            if (!header_of(table, "query", true, &query, &arguments)) {
                return std::nullopt;
            }
        } else {
            std::string unused;
            // With no query key, the query is the command's written header with '?' added:
            // "SOURce:VOLTage" gives "SOURce:VOLTage?". The reason is ignored, since the header
            // itself has already parsed.
            query = scpi_pattern::parse(set->written() + "?", &unused);
        }
        // The error text defaults to the SCPI out-of-range error; no range and no values are set
        // until read_allowed() fills them.
        property made{*set, *query, "", std::nullopt, {}, "-222,\"Data out of range\""};
        if (!text_of(table, "value", &made.initial) || !text_of(table, "error", &made.error) ||
            !read_allowed(table, &made)) {
            return std::nullopt;
        }
        std::string kept;
        // The initial value must pass accepts(), and the text it hands back in `kept` replaces the
        // written one.
        if (!accepts(made, made.initial, &kept)) {
            return fail(line_of(*table.get("value")),
                        "the value '" + made.initial + "' is not one the property allows");
        }
        made.initial = kept;
        return made;
    }

    // range = [LOW, HIGH] or values = ["A", "B", ...], at most one.
    bool read_allowed(const toml::table& table, property* into) {
        if (table.contains("range") && table.contains("values")) {
            fail(line_of(table), "a property has a range or values, not both");
            return false;
        }
        if (const toml::node* node = table.get("range")) {
            const toml::array* pair = node->as_array();
            double low = 0;
            double high = 0;
            // Equal bounds such as [5, 5] pass; reversed ones do not.
            if (pair == nullptr || pair->size() != 2 || !number_of(*pair->get(0), &low) ||
                !number_of(*pair->get(1), &high) || low > high) {
                fail(line_of(*node), "range is two numbers, the least first: [0, 10]");
                return false;
            }
            into->range = std::pair{low, high};
        }
        if (const toml::node* node = table.get("values")) {
            const toml::array* list = node->as_array();
            // An empty list is refused as well as one holding anything but texts.
            if (list == nullptr || list->empty() ||
                !list->is_homogeneous(toml::node_type::string)) {
                fail(line_of(*node), "values is a list of texts: [\"DC\", \"AC\"]");
                return false;
            }
            for (const toml::node& each : *list) {
                into->values.push_back(each.as_string()->get());
            }
        }
        return true;
    }

    // Used in every error message and as the folder that reply_file names are resolved against.
    std::string path_;
    std::string* error_;
};

}  // namespace

std::optional<instrument_description> load_instrument_file(const std::string& path,
                                                           std::string* error) {
    std::string text;
    std::string why;
    // A file that cannot be read gets no line number, only the path and the reason.
    if (!whole_file(path, &text, &why)) {
        *error = path + ": " + why;
        return std::nullopt;
    }
    return parse_instrument_text(text, path, error);
}

std::optional<instrument_description> parse_instrument_text(std::string_view text,
                                                            const std::string& path,
                                                            std::string* error) {
    // A fresh reader is made for each call, so nothing carries over from one text to the next.
    return reader(path, error).read(text);
}

}  // namespace instrument_file
