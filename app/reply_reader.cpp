#include "reply_reader.h"

#include <chrono>
#include <cstdio>

#include "block_filter.h"
#include "link/link.h"

namespace console {

namespace {

constexpr std::uint64_t PROGRESS_FROM_BYTES = 1024 * 1024;
constexpr double PROGRESS_EVERY_SECONDS = 0.2;

std::string human_bytes(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// The one-line meter for long transfers, on standard error.
class progress_meter {
public:
    explicit progress_meter(bool allowed) : allowed_(allowed) {}

    void start() {
        started_ = std::chrono::steady_clock::now();
        last_drawn_ = started_;
    }

    void update(std::uint64_t bytes, std::uint64_t expected) {
        if (!allowed_ || bytes < PROGRESS_FROM_BYTES) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_drawn_).count() < PROGRESS_EVERY_SECONDS) {
            return;
        }
        last_drawn_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        std::string line = human_bytes(static_cast<double>(bytes)) + "  " +
                           human_bytes(seconds > 0 ? static_cast<double>(bytes) / seconds : 0) +
                           "/s";
        if (expected > 0) {
            line += "  " + std::to_string(bytes * 100 / expected) + "%";
        }
        std::fprintf(stderr, "\r%-40s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (shown_) {
            std::fprintf(stderr, "\r%-40s\r", "");
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    bool allowed_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_drawn_;
};

// What the streaming reader hands each piece of a reply to.
struct reply_context {
    reply_output* output = nullptr;
    block_filter* filter = nullptr;  // nullptr: the reply is written as it is
    std::optional<std::uint64_t> max_bytes;
    progress_meter* progress = nullptr;
    std::uint64_t received = 0;
    std::string stop_reason;           // set when the reply's own checks stopped it
    std::string* collected = nullptr;  // for replies the console reads itself
    std::size_t most_collected = 0;
};

bool write_bytes(void* context, const char* data, std::size_t length) {
    auto* reply = static_cast<reply_context*>(context);
    return reply->output->write(data, length, &reply->stop_reason);
}

int take_piece(void* context, const char* data, int length) {
    auto* reply = static_cast<reply_context*>(context);
    reply->received += static_cast<std::uint64_t>(length);
    if (reply->max_bytes && reply->received > *reply->max_bytes) {
        reply->stop_reason =
            "reply is longer than --max-bytes (" + std::to_string(*reply->max_bytes) + " bytes)";
        return -1;
    }
    if (reply->collected != nullptr) {
        if (reply->collected->size() + static_cast<std::size_t>(length) > reply->most_collected) {
            reply->stop_reason =
                "reply is longer than " + std::to_string(reply->most_collected) + " bytes";
            return -1;
        }
        reply->collected->append(data, static_cast<std::size_t>(length));
        return 0;
    }
    const bool written = reply->filter != nullptr
                             ? reply->filter->feed(data, static_cast<std::size_t>(length))
                             : write_bytes(reply, data, static_cast<std::size_t>(length));
    if (!written) {
        if (reply->stop_reason.empty() && reply->filter != nullptr) {
            reply->stop_reason = reply->filter->error();
        }
        return -1;
    }
    if (reply->progress != nullptr) {
        reply->progress->update(reply->received,
                                reply->filter != nullptr ? reply->filter->announced() : 0);
    }
    return 0;
}

}  // namespace

bool read_reply(link_record* link, const reply_settings& settings, reply_output& output,
                char* chunk, int chunk_size, std::string* error) {
    reply_context reply;
    reply.output = &output;
    reply.max_bytes = settings.max_bytes;
    std::optional<block_filter> filter;
    if (settings.block) {
        filter.emplace(write_bytes, &reply);
        reply.filter = &*filter;
    }
    progress_meter progress(settings.show_progress);
    progress.start();
    reply.progress = &progress;
    const int status = link_read_stream(link, chunk, chunk_size, take_piece, &reply);
    progress.clear();
    if (status != 0) {
        *error = reply.stop_reason;
        return false;
    }
    if (filter && !filter->finish()) {
        *error = filter->error();
        return false;
    }
    return output.flush(error);
}

bool read_short_reply(link_record* link, std::size_t most_bytes, std::string* text, char* chunk,
                      int chunk_size, std::string* error) {
    reply_context reply;
    reply.collected = text;
    reply.most_collected = most_bytes;
    if (link_read_stream(link, chunk, chunk_size, take_piece, &reply) != 0) {
        *error = reply.stop_reason;
        return false;
    }
    return true;
}

}  // namespace console
