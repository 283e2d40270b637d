// An instrument of one's own for the simulator, as an instrument file
// describes it: its identity, dialogues (a query and its reply, a command
// with none), properties (a value that a command sets and a query reads) and
// what an unknown command queues. The format is documented in
// zelquip-sim(5); reader.h reads it, writer.h writes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pattern.h"

namespace instrument_file {

/// A query and its reply, or a command and no reply.
struct dialogue {
    scpi_pattern header;
    std::string arguments;  // as split_message gives them; "" for none
    // The bytes sent, exactly (queries only): one copy, whoever sends them.
    std::shared_ptr<const std::string> reply;
    double delay_seconds = 0;
};

/// A value that a command sets ("VOLTage 1.5") and a query reads.
struct property {
    scpi_pattern set;
    scpi_pattern query;
    std::string initial;
    std::optional<std::pair<double, double>> range;  // numbers from .first to .second
    std::vector<std::string> values;                 // or one of these
    std::string error;                               // queued for any other value
};

struct instrument_description {
    std::string identity;
    std::string unknown_error;  // queued for an unknown command
    std::vector<dialogue> dialogues;
    std::vector<property> properties;
};

/// Whether `argument` may be the value of `which`; the value kept (one of
/// its values as written there, or the argument as given) in `kept`.
bool accepts(const property& which, const std::string& argument, std::string* kept);

}  // namespace instrument_file
