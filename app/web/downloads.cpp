#include "downloads.h"

#include <algorithm>

#include "access.h"
#include "app/waveform/envelope.h"
#include "app/waveform/plot.h"
#include "common/numbers.h"

namespace web {

namespace {

// A download is sent in pieces of about this size, made as the client takes
// them.
constexpr std::size_t DOWNLOAD_PIECE_BYTES = 256 * 1024;

}  // namespace

bool read_waveform(const std::string& text, waveform::sample_type* type,
                   waveform::value_scale* scale, std::string* error) {
    if (const auto named = form_value(text, "type"); named && !named->empty()) {
        const auto parsed = waveform::parse_sample_type(*named);
        if (!parsed) {
            *error = "the sample type is one of " + std::string(waveform::SAMPLE_TYPE_NAMES);
            return false;
        }
        *type = *parsed;
    }
    struct field {
        const char* name;
        double* into;
    };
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
    return true;
}

http_response block_download(const std::shared_ptr<const std::string>& block,
                             const std::string& command, std::string_view kind,
                             const std::string& options) {
    http_response response;
    waveform::sample_type type;
    waveform::value_scale scale;
    std::string error;
    if (!read_waveform(options, &type, &scale, &error)) {
        response.status = 400;
        response.body = error + "\n";
        return response;
    }
    response.trusted = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(block->data());
    const std::uint64_t whole = block->size() / static_cast<std::size_t>(type.bytes);
    if (kind == "raw") {
        response.content_type = "application/octet-stream";
        response.headers.emplace_back("Content-Disposition", "attachment; filename=\"reply.bin\"");
        response.pieces = [block, at = std::size_t{0}](std::string* piece) mutable {
            const std::size_t size = std::min(DOWNLOAD_PIECE_BYTES, block->size() - at);
            piece->assign(*block, at, size);
            at += size;
            return at < block->size();
        };
    } else if (kind == "csv" || kind == "svg") {
        const std::string problem = waveform::whole_samples_problem(block->size(), type);
        if (!problem.empty()) {
            response.status = 400;
            response.body = problem + "\n";
            return response;
        }
        if (kind == "csv") {
            // The lines as the client takes them, a piece at a time.
            auto lines = std::make_shared<waveform::number_lines>(scale, true);
            response.pieces = [block, lines, type, bytes, whole, index = std::uint64_t{0},
                               first = true](std::string* piece) mutable {
                if (first) {
                    *piece = lines->header();
                    first = false;
                }
                while (index < whole && piece->size() < DOWNLOAD_PIECE_BYTES) {
                    lines->add(waveform::sample_value(bytes + index * type.bytes, type), *piece);
                    ++index;
                }
                return index < whole;
            };
            response.content_type = "text/csv; charset=utf-8";
            response.headers.emplace_back("Content-Disposition",
                                          "attachment; filename=\"reply.csv\"");
        } else {
            waveform::envelope values;
            values.add_samples(bytes, whole, type, scale);
            response.body = waveform::svg_plot(values, waveform::labels_for(scale, command));
            response.content_type = "image/svg+xml";
            response.headers.emplace_back("Content-Disposition",
                                          "attachment; filename=\"reply.svg\"");
        }
    } else {
        response.status = 404;
        response.body = "Not found\n";
    }
    return response;
}

}  // namespace web
