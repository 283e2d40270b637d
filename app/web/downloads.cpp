/*
 * Turns a kept block reply into a download: its raw data, CSV lines or an SVG plot, and keeps the
 * newest block replies under random tokens for those downloads. read_waveform fills a
 * samples_stage from the options, block_download strips the block framing and chooses the format,
 * and raw and CSV bodies are made a piece at a time as the server asks. block_store::keep adds a
 * reply and trims by count and bytes, find drops expired replies, and download splits
 * "TOKEN.KIND", answering 410 when nothing is found.
 */
#include "downloads.h"

#include <algorithm>
#include <optional>

#include "access.h"
#include "app/pipeline/reply_pipeline.h"
#include "app/waveform/envelope.h"
#include "app/waveform/plot.h"
#include "common/numbers.h"
#include "common/text.h"
#include "link/ieee_block.h"

namespace web {

namespace {

// A download is sent in pieces of about this size, made as the client takes
// them.
constexpr std::size_t DOWNLOAD_PIECE_BYTES = 256 * 1024;

}  // namespace

bool read_waveform(const std::string& text, samples::sample_type* type,
                   waveform::value_scale* scale, std::string* error) {
    // An absent or empty "type" leaves *type as the caller set it. Fields read before a bad one
    // have already been written when false is returned.
    if (const auto named = form_value(text, "type"); named && !named->empty()) {
        const auto parsed = samples::parse_sample_type(*named);
        if (!parsed) {
            *error = "the sample type is one of " + std::string(samples::SAMPLE_TYPE_NAMES);
            return false;
        }
        *type = *parsed;
    }
    struct field {
        const char* name;
        double* into;
    };
    // The x increment goes to a local first, so that "xinc" of 0 or absent keeps the scale's own
    // x_increment.
    double x_increment = 0;
    const field fields[] = {{"scale", &scale->scale},
                            {"offset", &scale->offset},
                            {"xinc", &x_increment},
                            {"xorigin", &scale->x_origin}};
    for (const field& each : fields) {
        const auto value = form_value(text, each.name);
        if (!value || value->empty()) {
            continue;
        }
        const auto number = numbers::parse_real(*value);
        if (!number) {
            *error = std::string(each.name) + " is a number such as 2.5, -1 or 4e-3";
            return false;
        }
        *each.into = *number;
    }
    if (x_increment != 0) {
        scale->x_increment = x_increment;
    }
    // Unlike the numbers, unit is always replaced: an absent "unit" sets it to "" before
    // plain_unit checks it.
    scale->unit = form_value(text, "unit").value_or("");
    if (!::text::plain_unit(scale->unit)) {
        *error = std::string("unit needs ") + ::text::PLAIN_UNIT_RULE;
        return false;
    }
    return true;
}

namespace {

// The reply's CSV lines, made as the client takes them: the reply goes
// through the pipeline a part at a time, each part's lines one piece.
http_body_pieces csv_pieces(std::shared_ptr<const reply_buffer> reply,
                            const pipeline::samples_stage& stage) {
    // The state shared by every call of the returned function, held by a shared_ptr so that the
    // function can be copied.
    struct making {
        std::shared_ptr<const reply_buffer> reply;
        std::string* piece = nullptr;
        std::size_t at = 0;
        std::optional<pipeline::reply_pipeline> lines;
    };
    auto made = std::make_shared<making>();
    made->reply = std::move(reply);
    // The output callback captures a raw pointer rather than the shared_ptr, so that making does
    // not own itself in a cycle. It appends to whatever piece was set at the start of the current
    // call.
    made->lines.emplace(stage,
                        [made = made.get()](const char* data, std::size_t length, std::string*) {
                            made->piece->append(data, length);
                            return true;
                        });
    return [made](std::string* piece) {
        made->piece = piece;
        const std::string_view all = made->reply->view();
        // About one piece of lines from this much of the reply.
        constexpr std::size_t PART_BYTES = 16 * 1024;
        // Parts of 16 KiB are fed until the piece reaches DOWNLOAD_PIECE_BYTES, so a piece can
        // pass that size by the lines of one part. An empty reply feeds nothing, and the first
        // call finishes.
        while (made->at < all.size() && piece->size() < DOWNLOAD_PIECE_BYTES) {
            const std::size_t part = std::min(PART_BYTES, all.size() - made->at);
            made->lines->feed(all.data() + made->at, part);
            made->at += part;
        }
        if (made->at < all.size()) {
            return true;
        }
        made->lines->finish();  // the reply was read whole before: it is a block
        return false;
    };
}

// "attachment; filename=..." with the name the page asks for (its letters,
// digits, dots, dashes and underscores; "reply" where it asks for none).
std::string attachment(const std::string& options, const char* extension) {
    std::string name;
    // The name is cut to 80 characters, then each character not kept becomes '_': "scope 1" with
    // "csv" gives filename="scope_1.csv", and no name gives "reply.csv".
    for (const char c : form_value(options, "name").value_or("").substr(0, 80)) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += kept ? c : '_';
    }
    return "attachment; filename=\"" + (name.empty() ? std::string("reply") : name) + "." +
           extension + "\"";
}

}  // namespace

http_response block_download(const std::shared_ptr<const reply_buffer>& reply,
                             const std::string& command, std::string_view kind,
                             const std::string& options) {
    http_response response;
    pipeline::samples_stage stage;
    std::string error;
    // Options are checked for every kind, raw and unknown kinds included, so a bad option gives
    // 400 before any 404.
    if (!read_waveform(options, &stage.type, &stage.scale, &error)) {
        response.status = 400;
        response.body = error + "\n";
        return response;
    }
    const char* data = nullptr;
    std::size_t length = 0;
    // data and length point into the reply's bytes past the framing; the raw body captures `reply`
    // so that they stay valid while pieces are sent.
    ieee_block::data_of(reply->view().data(), reply->size(), &data, &length);
    response.trusted = true;
    if (kind == "raw") {
        response.content_type = "application/octet-stream";
        response.headers.emplace_back("Content-Disposition", attachment(options, "bin"));
        // With length 600 KiB the pieces are 256, 256 and 88 KiB, the last returning false. With
        // length 0 there is one empty piece.
        response.pieces = [reply, data, length, at = std::size_t{0}](std::string* piece) mutable {
            const std::size_t size = std::min(DOWNLOAD_PIECE_BYTES, length - at);
            piece->assign(data + at, size);
            at += size;
            return at < length;
        };
    } else if (kind == "csv" || kind == "svg") {
        const std::string problem = samples::whole_samples_problem(length, stage.type);
        if (!problem.empty()) {
            response.status = 400;
            response.body = problem + "\n";
            return response;
        }
        if (kind == "csv") {
            stage.numbers = true;
            stage.csv = true;
            response.pieces = csv_pieces(reply, stage);
            response.content_type = "text/csv; charset=utf-8";
            response.headers.emplace_back("Content-Disposition", attachment(options, "csv"));
        } else {
            // The SVG is made whole in this call; gather points at a local envelope, which is read
            // only after finish.
            waveform::envelope values;
            stage.gather = &values;
            pipeline::reply_pipeline gathered(stage);
            gathered.feed(reply->view().data(), reply->size());
            gathered.finish();
            const waveform::plot_labels labels = waveform::labels_for(stage.scale, command);
            response.body = waveform::svg_plot(values, labels);
            response.content_type = "image/svg+xml";
            response.headers.emplace_back("Content-Disposition", attachment(options, "svg"));
        }
    } else {
        response.status = 404;
        response.body = "Not found\n";
    }
    return response;
}

std::string block_store::keep(const std::string& command,
                              std::shared_ptr<const reply_buffer> reply) {
    // When there is no token, nothing is kept.
    const std::string token = new_key().value_or("");
    if (token.empty()) {
        return token;
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    blocks_.push_back({token, command, std::move(reply), std::chrono::steady_clock::now()});
    std::size_t total = 0;
    for (const kept_block& each : blocks_) {
        total += each.reply->size();
    }
    // The oldest are dropped but never the newest, so a 70 MiB reply stays alone once every older
    // one is gone.
    while (blocks_.size() > MOST_BLOCKS || (blocks_.size() > 1 && total > MOST_BYTES)) {
        total -= blocks_.front().reply->size();
        blocks_.pop_front();
    }
    return token;
}

std::optional<block_store::kept_block> block_store::find(std::string_view token) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Replies are pushed in steady_clock order, so expired ones are always at the front. They are
    // dropped only when find runs.
    while (!blocks_.empty() && now - blocks_.front().kept > BLOCK_LIFE) {
        blocks_.pop_front();
    }
    for (const kept_block& each : blocks_) {
        if (same_key(token, each.token)) {
            // The copy holds the reply's shared_ptr, so a download goes on even if keep drops that
            // block meanwhile.
            return each;
        }
    }
    return std::nullopt;
}

http_response block_store::download(std::string_view name, const std::string& options) {
    const std::size_t dot = name.rfind('.');
    // rfind takes the last dot: "T.csv" gives token "T" and kind "csv". A name without a dot is
    // all token with kind "", which block_download answers with 404.
    const std::string_view kind = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    const std::optional<kept_block> found = find(name.substr(0, dot));
    if (!found) {
        http_response gone;
        gone.status = 410;
        gone.body = "This block is no longer kept: send its query again.\n";
        return gone;
    }
    return block_download(found->reply, found->command, kind, options);
}

}  // namespace web
