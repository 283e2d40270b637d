/*
 * Strips IEEE 488.2 block framing from a reply fed in pieces of any size, passing only the block's
 * own bytes to the emit function. feed dispatches on stage_, and each step takes what it can and
 * moves the stage on. Header bytes collect in header_ until read_header settles the kind; definite
 * data then counts left_ down and allows one line feed after it, while "#0" data runs to the end
 * with its final line feed held back. A failure sets the stage to failed for good, and finish,
 * called once the message ends, judges a stage that stopped short.
 */
#include "block_filter.h"

#include <cstdio>

namespace pipeline {

namespace {

// Printable ASCII (0x20 to 0x7e) is shown quoted and any other byte as its hex value, so an error
// message never carries a control byte.
std::string describe_byte(char c) {
    char text[16];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
        std::snprintf(text, sizeof text, "'%c'", byte);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02x", byte);
    }
    return text;
}

}  // namespace

// Returns false so that a caller can return its result directly, as finish does; an empty reason
// means the receiver stopped.
bool block_filter::fail(std::string why) {
    stage_ = stage::failed;
    error_ = std::move(why);
    return false;
}

bool block_filter::feed(const char* data, std::size_t length) {
    std::size_t at = 0;
    // After a failure the loop does not run, so every later feed returns false; a piece of length
    // 0 changes nothing.
    while (at < length && stage_ != stage::failed) {
        switch (stage_) {
            case stage::header:
                at += take_header(data + at, length - at);
                break;
            case stage::data:
                at += take_data(data + at, length - at);
                break;
            case stage::after_data:
                take_after_data(data[at++]);
                break;
            case stage::to_end:
                take_to_end(data + at, length - at);
                at = length;
                break;
            case stage::failed:
                break;
        }
    }
    return stage_ != stage::failed;
}

std::size_t block_filter::take_header(const char* data, std::size_t length) {
    // A byte at a time, as the header may come in pieces: the bytes after
    // it are the data's.
    std::size_t taken = 0;
    while (taken < length) {
        // For "#15hello", '#' and '1' give incomplete and '5' gives definite with 5 announced;
        // taken is then 3, and "hello" is left for the data stage.
        header_[header_bytes_++] = data[taken++];
        const ieee_block::header read = ieee_block::read_header(header_, header_bytes_);
        switch (read.is) {
            case ieee_block::header::kind::incomplete:
                continue;
            case ieee_block::header::kind::none: {
                const std::string byte = describe_byte(header_[read.bad_at]);
                fail(read.bad_at == 0
                         ? "reply is not an IEEE 488.2 block: it starts with " + byte + ", not '#'"
                     : read.bad_at == 1
                         ? "reply is not an IEEE 488.2 block: '#' is followed by " + byte +
                               ", not a digit"
                         : "reply is not an IEEE 488.2 block: its length holds " + byte);
                return taken;
            }
            case ieee_block::header::kind::indefinite:
                stage_ = stage::to_end;
                return taken;
            case ieee_block::header::kind::definite:
                announced_ = read.announced;
                left_ = announced_;
                // A block of length 0 skips the data stage.
                stage_ = left_ == 0 ? stage::after_data : stage::data;
                return taken;
        }
    }
    return taken;
}

std::size_t block_filter::take_data(const char* data, std::size_t length) {
    const std::size_t take = left_ < length ? static_cast<std::size_t>(left_) : length;
    if (!emit_(context_, data, take)) {
        // The receiver stopped: no reason is set, so a caller can keep the receiver's own.
        fail("");
        return take;
    }
    left_ -= take;
    if (left_ == 0) {
        stage_ = stage::after_data;
    }
    return take;
}

void block_filter::take_after_data(char c) {
    // Exactly one line feed may follow the data; a second one, or any other byte, fails.
    if (c == '\n' && !line_feed_seen_) {
        line_feed_seen_ = true;
        return;
    }
    fail("reply goes on after its IEEE 488.2 block of " + std::to_string(announced_) + " bytes");
}

void block_filter::take_to_end(const char* data, std::size_t length) {
    // Everything is data, but a line feed at the very end closes the block
    // instead: hold each final line feed until more comes.
    if (line_feed_held_) {
        // More has come, so the held line feed was not the last byte and is data.
        static const char line_feed = '\n';
        if (!emit_(context_, &line_feed, 1)) {
            fail("");
            return;
        }
        line_feed_held_ = false;
    }
    std::size_t take = length;
    // feed calls this only with length above 0, so the last byte exists. For "#0ab\n\n" in one
    // piece, "ab\n" is emitted and the final line feed is held, then dropped at finish.
    if (data[length - 1] == '\n') {
        --take;
        line_feed_held_ = true;
    }
    if (take > 0 && !emit_(context_, data, take)) {
        fail("");
    }
}

bool block_filter::finish() {
    switch (stage_) {
        case stage::failed:
            return false;
        case stage::header:
            // No byte at all, as against part of a header.
            return header_bytes_ == 0 ? fail("reply is not an IEEE 488.2 block: it is empty")
                                      : fail("reply ends inside its IEEE 488.2 block header");
        case stage::data:
            // For "#15abc" this reports 3 of the 5 bytes.
            return fail("reply ends after " + std::to_string(announced_ - left_) + " of the " +
                        std::to_string(announced_) + " bytes its block announces");
        case stage::after_data:
        case stage::to_end:
            // A line feed still held is dropped here, as it closed the block.
            return true;
    }
    return false;
}

}  // namespace pipeline
