/*
 * Tab completion: every local command name, then every instrument command in the table, that
 * begins with the typed word, with letters compared regardless of case; local names come first,
 * and each list keeps its own order.
 */
#include <cctype>

#include "interactive.h"
#include "local_commands.h"

namespace interactive {

namespace {

// The IEEE 488.2 common commands, and the error queue's query.
const char* const INSTRUMENT_COMMANDS[] = {
    "*CLS", "*ESE", "*ESE?", "*ESR?", "*IDN?", "*OPC",  "*OPC?", "*OPT?", "*PSC", "*PSC?",
    "*RCL", "*RST", "*SAV",  "*SRE",  "*SRE?", "*STB?", "*TRG",  "*TST?", "*WAI", "SYST:ERR?"};

bool starts_with_folded(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The cast keeps bytes above 127 from reaching toupper as negative values, which it does
        // not accept.
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// An empty word matches every name, so it gives the whole list.
std::vector<std::string> completions(const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& each : local_command_names()) {
        if (starts_with_folded(each, word)) {
            found.push_back(each);
        }
    }
    for (const char* each : INSTRUMENT_COMMANDS) {
        if (starts_with_folded(each, word)) {
            found.emplace_back(each);
        }
    }
    return found;
}

}  // namespace interactive
