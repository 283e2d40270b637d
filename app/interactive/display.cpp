#include "display.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/pipeline/block_filter.h"
#include "app/exchange/messages.h"
#include "app/platform/terminal.h"
#include "common/text.h"

namespace interactive {

using exchange::say;

namespace {

// The data length of the one IEEE 488.2 block that `reply` is, if it is one.
std::optional<std::size_t> block_data_length(std::string_view reply) {
    std::size_t counted = 0;
    pipeline::block_filter filter(
        [](void* context, const char*, std::size_t length) {
            *static_cast<std::size_t*>(context) += length;
            return true;
        },
        &counted);
    if (!filter.feed(reply.data(), reply.size()) || !filter.finish()) {
        return std::nullopt;
    }
    return counted;
}

// Whether `reply` holds anything but printable text: a control byte other
// than a line end or a tab, a carriage return that ends no line (it would
// let the reply write over what the line showed), a byte that is not UTF-8,
// or a character that terminals act on (C1 controls, bidirectional ones).
bool is_binary(std::string_view reply) {
    if (!text::is_plain_text(reply)) {
        return true;
    }
    for (std::size_t at = reply.find('\r'); at != std::string_view::npos;
         at = reply.find('\r', at + 1)) {
        if (at + 1 == reply.size() || reply[at + 1] != '\n') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

std::optional<std::string> reply_summary(std::string_view reply) {
    if (const auto length = block_data_length(reply)) {
        return "(an IEEE 488.2 block of " + grouped(*length) + " data bytes in a reply of " +
               grouped(reply.size()) +
               ": .plot [TYPE] draws it, .save --block FILE keeps the data, .save FILE the "
               "whole reply)";
    }
    if (is_binary(reply)) {
        return "(a binary reply of " + grouped(reply.size()) + " bytes: .save FILE keeps it)";
    }
    return std::nullopt;
}

bool show_reply(std::string_view reply, bool summarise) {
    if (!summarise) {
        std::fwrite(reply.data(), 1, reply.size(), stdout);
    } else if (const auto summary = reply_summary(reply)) {
        std::fprintf(stdout, "%s\n", summary->c_str());
    } else {
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        if (reply.empty() || reply.back() != '\n') {
            std::fputc('\n', stdout);
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        say("cannot write standard output: " + std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

void inform(const std::string& text) {
    std::FILE* to = app_platform::is_terminal(0) ? stdout : stderr;
    std::fputs(text.c_str(), to);
    std::fflush(to);
}

}  // namespace interactive
