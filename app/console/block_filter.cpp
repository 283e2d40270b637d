#include "block_filter.h"

#include <cstdio>

namespace console {

namespace {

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

bool block_filter::fail(std::string why) {
    stage_ = stage::failed;
    error_ = std::move(why);
    return false;
}

bool block_filter::feed(const char* data, std::size_t length) {
    std::size_t at = 0;
    while (at < length) {
        switch (stage_) {
            case stage::failed:
                return false;
            case stage::hash:
                if (data[at] != '#') {
                    return fail("reply is not an IEEE 488.2 block: it starts with " +
                                describe_byte(data[at]) + ", not '#'");
                }
                stage_ = stage::digit_count;
                ++at;
                break;
            case stage::digit_count:
                if (data[at] < '0' || data[at] > '9') {
                    return fail("reply is not an IEEE 488.2 block: '#' is followed by " +
                                describe_byte(data[at]) + ", not a digit");
                }
                digits_left_ = data[at] - '0';
                stage_ = digits_left_ == 0 ? stage::to_end : stage::digits;
                ++at;
                break;
            case stage::digits:
                if (data[at] < '0' || data[at] > '9') {
                    return fail("reply is not an IEEE 488.2 block: its length holds " +
                                describe_byte(data[at]));
                }
                announced_ = announced_ * 10 + static_cast<std::uint64_t>(data[at] - '0');
                ++at;
                if (--digits_left_ == 0) {
                    left_ = announced_;
                    stage_ = left_ == 0 ? stage::after_data : stage::data;
                }
                break;
            case stage::data: {
                const std::size_t take =
                    left_ < length - at ? static_cast<std::size_t>(left_) : length - at;
                if (!emit_(context_, data + at, take)) {
                    return fail("");
                }
                at += take;
                left_ -= take;
                if (left_ == 0) {
                    stage_ = stage::after_data;
                }
                break;
            }
            case stage::after_data:
                if (data[at] == '\n' && !line_feed_seen_) {
                    line_feed_seen_ = true;
                    ++at;
                    break;
                }
                return fail("reply goes on after its IEEE 488.2 block of " +
                            std::to_string(announced_) + " bytes");
            case stage::to_end: {
                // Everything is data, but a line feed at the very end closes the
                // block instead: hold each final line feed until more comes.
                if (line_feed_held_) {
                    static const char line_feed = '\n';
                    if (!emit_(context_, &line_feed, 1)) {
                        return fail("");
                    }
                    line_feed_held_ = false;
                }
                std::size_t take = length - at;
                if (data[length - 1] == '\n') {
                    --take;
                    line_feed_held_ = true;
                }
                if (take > 0 && !emit_(context_, data + at, take)) {
                    return fail("");
                }
                at = length;
                break;
            }
        }
    }
    return stage_ != stage::failed;
}

bool block_filter::finish() {
    switch (stage_) {
        case stage::failed:
            return false;
        case stage::hash:
            return fail("reply is not an IEEE 488.2 block: it is empty");
        case stage::digit_count:
        case stage::digits:
            return fail("reply ends inside its IEEE 488.2 block header");
        case stage::data:
            return fail("reply ends after " + std::to_string(announced_ - left_) + " of the " +
                        std::to_string(announced_) + " bytes its block announces");
        case stage::after_data:
        case stage::to_end:
            return true;
    }
    return false;
}

}  // namespace console
