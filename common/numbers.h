// Numbers as the programs' command lines and consoles take them: one rule for
// each kind, shared by zelquip and zelquip-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace numbers {

/// The longest wait that any option takes: a day.
constexpr double MOST_SECONDS = 86400;

/// Reads "123", "64K", "16M", "2G" (powers of 1024); nullopt when it is none.
std::optional<std::uint64_t> parse_size(std::string_view text);

/// Reads seconds written as a plain decimal ("3", "0.5", ".25": digits with
/// at most one point; no sign, exponent, "inf" or "nan"), above 0 (or 0
/// itself too, with `zero`) and at most `most`; nullopt for anything else.
std::optional<double> parse_seconds(std::string_view text, double most = MOST_SECONDS,
                                    bool zero = false);

/// Reads a finite real number as a decimal with an optional sign and
/// exponent ("-2.5", "1e-9", "0.004"); nullopt for anything else, "inf"
/// and "nan" too.
std::optional<double> parse_real(std::string_view text);

/// Reads a whole number from 1 to `most`, digits only; nullopt otherwise.
std::optional<int> parse_count(std::string_view text, int most);

/// Reads a whole number from 0 to `most`, digits only; nullopt otherwise.
std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t most);

}  // namespace numbers
