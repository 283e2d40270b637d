// How the samples of a waveform are stored in an IEEE 488.2 block, as the
// user names it (int16be, float32, ...): one rule for zelquip, which reads
// them, and zelquip-sim, which makes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace samples {

/// How each sample is stored.
struct sample_type {
    enum class kind { signed_integer, unsigned_integer, floating };
    kind is = kind::signed_integer;
    int bytes = 1;
    bool big_endian = false;

    /// Its name as the command line takes it: "int8", "int16be", "float32".
    std::string name() const;
};

/// Reads int8, uint8, int16, uint16, int32, uint32, float32, float64, the
/// multi-byte ones with "le" or "be" after them (little-endian when not
/// said); nullopt for anything else.
std::optional<sample_type> parse_sample_type(std::string_view text);

/// The names parse_sample_type takes, for help and messages.
constexpr const char* SAMPLE_TYPE_NAMES =
    "int8, uint8, int16, uint16, int32, uint32, float32, float64 (le or be after "
    "the multi-byte ones: int16be)";

/// What a block's length must be for `type`: "" when `bytes` is a whole
/// number of samples, else the message that says why not.
std::string whole_samples_problem(std::uint64_t bytes, const sample_type& type);

/// The value of the sample at `data` (type.bytes of them).
double sample_value(const unsigned char* data, const sample_type& type);

/// Stores `value` as `type` at `out` (type.bytes of them): an integer type
/// takes it rounded to the nearest and held within its range.
void store_sample(double value, const sample_type& type, unsigned char* out);

}  // namespace samples
