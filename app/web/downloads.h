// The downloads of a kept block reply: its data raw, as CSV or as SVG, each
// made as the client takes it where it is large; and the store that keeps
// the newest block replies for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/waveform/samples.h"
#include "common/sample_type.h"
#include "http_server.h"
#include "link/reply_buffer.h"

namespace web {

/// The waveform options of a form or a query: type, scale, offset, x
/// increment and origin, as the batch console takes them. False with the
/// reason.
bool read_waveform(const std::string& text, samples::sample_type* type,
                   waveform::value_scale* scale, std::string* error);

/// The download of the block that `reply` (to `command`) is, as `kind` says
/// ("raw": its data, "csv" or "svg") with the waveform options in
/// `options`: a 400 for options or data that do not fit, a 404 for another
/// kind.
http_response block_download(const std::shared_ptr<const reply_buffer>& reply,
                             const std::string& command, std::string_view kind,
                             const std::string& options);

/// The newest block replies, kept for their downloads: MOST_BLOCKS at most,
/// MOST_BYTES in all (the newest is kept whatever its size), each for
/// BLOCK_LIFE. Each is named by a random token of its own, which its links
/// carry: they are followed without the key. Safe from any thread.
class block_store {
public:
    static constexpr std::size_t MOST_BLOCKS = 8;
    static constexpr std::size_t MOST_BYTES = 64 * 1024 * 1024;
    static constexpr std::chrono::minutes BLOCK_LIFE{10};

    /// Keeps `reply`, a block, the reply to `command`: its token ("" when
    /// the system's random source gave none: no links).
    std::string keep(const std::string& command, std::shared_ptr<const reply_buffer> reply);

    /// GET /api/blocks/NAME?OPTIONS, NAME being TOKEN.KIND: the download, or
    /// 410 once the block is no longer kept.
    http_response download(std::string_view name, const std::string& options);

private:
    struct kept_block {
        std::string token;
        std::string command;
        std::shared_ptr<const reply_buffer> reply;  // the whole reply, its framing too
        std::chrono::steady_clock::time_point kept;
    };

    std::optional<kept_block> find(std::string_view token);

    std::mutex mutex_;
    std::deque<kept_block> blocks_;  // oldest first; their replies shared with downloads
};

}  // namespace web
