// The IEEE 488.2 block that instruments send binary data in: "#", a digit n
// from 1 to 9, n digits of length, then that many bytes and an optional line
// feed; or "#0", then bytes up to the end of the message, whose last line
// feed closes the block and is not part of it. Its header is read here, for
// everything that takes a block apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ieee_block {

/// The longest header: "#9" and nine digits.
constexpr std::size_t MOST_HEADER_BYTES = 11;

/// What the first bytes of a reply say.
struct header {
    enum class kind {
        incomplete,  // every byte so far may begin a header: more are needed
        none,        // byte `bad_at` cannot be where it is
        definite,    // "#n" and n digits: `announced` bytes follow
        indefinite,  // "#0": bytes up to the end of the message follow
    };
    kind is = kind::incomplete;
    std::size_t bytes = 0;        // of the header, once it is whole
    std::uint64_t announced = 0;  // definite: the data bytes announced
    std::size_t bad_at = 0;       // none: where the first wrong byte is
};

/// Reads the header at the start of `length` bytes of `data`.
header read_header(const char* data, std::size_t length);

/// The data of a whole reply that is one block: the header, the data, and
/// at most a line feed after a definite block (or closing a "#0" one). False
/// when the reply is no such block, or is shorter than it announces.
bool data_of(const char* reply, std::size_t length, const char** data, std::size_t* data_length);

}  // namespace ieee_block
