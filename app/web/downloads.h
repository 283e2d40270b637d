// The downloads of a kept block reply: its data raw, as CSV or as SVG, each
// made as the client takes it where it is large.
#pragma once

#include <memory>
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

}  // namespace web
