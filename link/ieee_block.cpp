/*
 * Reads the header of an IEEE 488.2 binary block and, for a reply that is exactly one block, finds
 * its data. read_header reports how far a header got, and data_of builds on its result. A definite
 * block is accepted only when its announced length, plus at most one closing line feed, fills the
 * reply.
 */
#include "ieee_block.h"

namespace ieee_block {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

header read_header(const char* data, std::size_t length) {
    header read;
    if (length == 0) {
        return read;
    }
    if (data[0] != '#') {
        read.is = header::kind::none;
        return read;
    }
    // With only "#" seen, the kind stays incomplete because more bytes are needed.
    if (length < 2) {
        return read;
    }
    if (!is_digit(data[1])) {
        read.is = header::kind::none;
        read.bad_at = 1;
        return read;
    }
    const auto digits = static_cast<std::size_t>(data[1] - '0');
    if (digits == 0) {
        read.is = header::kind::indefinite;
        read.bytes = 2;
        return read;
    }
    for (std::size_t i = 2; i < 2 + digits; ++i) {
        // Running out of bytes part way through the length leaves the kind incomplete: "#31" with
        // length 3 returns at i = 3.
        if (i >= length) {
            return read;
        }
        if (!is_digit(data[i])) {
            read.is = header::kind::none;
            read.bad_at = i;
            return read;
        }
        read.announced = read.announced * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    read.is = header::kind::definite;
    read.bytes = 2 + digits;
    return read;
}

bool data_of(const char* reply, std::size_t length, const char** data, std::size_t* data_length) {
    const header read = read_header(reply, length);
    if (read.is == header::kind::indefinite) {
        *data = reply + read.bytes;
        // The closing line feed of a "#0" block is kept out of its data, so "#0\n" gives 0 data
        // bytes.
        const bool closed = length > read.bytes && reply[length - 1] == '\n';
        *data_length = length - read.bytes - (closed ? 1 : 0);
        return true;
    }
    if (read.is != header::kind::definite) {
        return false;
    }
    // For "#15hello\n", 9 bytes with a 3-byte header, rest is 6 against 5 announced, so the one
    // extra byte must be a line feed.
    const std::size_t rest = length - read.bytes;
    // The data, then at most a line feed.
    if (read.announced > rest || rest - read.announced > 1 ||
        (rest - read.announced == 1 && reply[length - 1] != '\n')) {
        return false;
    }
    *data = reply + read.bytes;
    *data_length = static_cast<std::size_t>(read.announced);
    return true;
}

}  // namespace ieee_block
