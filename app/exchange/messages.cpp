/*
 * Writes the front end's messages to standard error through say, each with the "zelquip: " prefix
 * and flushed at once. shown strips line ends for naming commands, and say_dropped and trace_block
 * build their lines on top of say.
 */
#include "messages.h"

#include <cstdio>

#include "common/text.h"
#include "link/link.h"

namespace exchange {

void say(const std::string& message) {
    std::fprintf(stderr, "zelquip: %s\n", message.c_str());
    std::fflush(stderr);
}

std::string shown(const std::string& command) {
    std::string text = command;
    // Strips only a trailing run of LF and CR, so "*RST\r\r\n" becomes "*RST" and inner ones stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

void say_dropped(int count, const std::string& command) {
    if (count <= 0) {
        return;
    }
    say("dropped " + std::to_string(count) + (count == 1 ? " reply" : " replies") +
        " that no command asked for, before '" + text::for_terminal(shown(command)) + "'");
}

void trace_block(void*, int sent, std::uint8_t flags, std::int32_t length, const char* first_bytes,
                 int first_count) {
    std::string line = sent != 0 ? "trace: sent block, " : "trace: received block, ";
    char text[96];
    // With neither flag set the line reads "no data flag"; the length is cast to long to match
    // %ld.
    std::snprintf(text, sizeof text, "flags 0x%02x (%s%s), %ld bytes", flags,
                  (flags & BLOCK_DATA) != 0 ? "data" : "no data flag",
                  (flags & BLOCK_END) != 0 ? ", end" : "", static_cast<long>(length));
    line += text;
    if (first_count > 0) {
        line += ":";
        std::string printable;
        // Each byte passed in is shown in hex, and in the text column as itself only from 0x20 to
        // 0x7e, else as a dot.
        for (int i = 0; i < first_count; ++i) {
            const auto byte = static_cast<unsigned char>(first_bytes[i]);
            std::snprintf(text, sizeof text, " %02x", byte);
            line += text;
            printable += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
        }
        line += "  |" + printable + "|";
        // " ..." marks a block longer than the bytes shown: a 100-byte block with 16 shown ends
        // with it.
        if (length > first_count) {
            line += " ...";
        }
    }
    say(line);
}

}  // namespace exchange
