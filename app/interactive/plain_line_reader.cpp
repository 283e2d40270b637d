/*
 * Reads one typed line from standard input, byte by byte, after writing the prompt to out_.
 * remember keeps nothing, so there is no history.
 */
#include "plain_line_reader.h"

#include "app/exchange/commands.h"
#include "app/platform/interrupts.h"

namespace interactive {

using exchange::MOST_COMMAND_BYTES;

line_status plain_line_reader::read_line(const std::string& prompt, std::string* line) {
    using interactive::line_status;
    std::fputs(prompt.c_str(), out_);
    std::fflush(out_);
    line->clear();
    for (;;) {
        const int c = std::getc(stdin);
        if (c == EOF) {
            const bool failed = std::ferror(stdin) != 0;
            std::clearerr(stdin);
            // At end of input the stream is cleared for the next read. The Ctrl-C status means an
            // interrupted line. A read error or any other interrupt means failure. Otherwise a
            // partial line still counts as a line, and only an empty one means the end.
            const int asked = app_platform::interrupted();
            if (asked == app_platform::INTERRUPT_KEY_STATUS) {
                app_platform::clear_interrupt();
                std::fputc('\n', out_);
                return line_status::interrupted;
            }
            if (failed || asked != 0) {
                return line_status::failed;
            }
            return line->empty() ? line_status::end : line_status::line;
        }
        if (c == '\n') {
            return line_status::line;
        }
        // One byte past what fits, so that the line is known to be too long.
        if (line->size() <= MOST_COMMAND_BYTES) {
            line->push_back(static_cast<char>(c));
        }
    }
}

}  // namespace interactive
