/*
 * Writes NetCDF classic files with 64-bit offsets, one record at a time. create checks the layout
 * and works out each variable's size and data offset. It builds the header in memory, writes the
 * header and the fixed data to a temporary file, moves that file over path, and reopens it for
 * update. append_record writes each record at data_start_ + records_ * record_size_ and only then
 * rewrites the four-byte count at offset 4, so the count never covers a record whose writes
 * failed. record_sizes_, record_padded_ and record_kinds_ run in parallel, one entry per record
 * variable in layout order, and only create fills them.
 */
#include "netcdf_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "app/platform/files.h"

namespace netcdf {

namespace {

// These tags open the dimension, variable and attribute lists. An empty list gets no tag and is
// written as eight zero bytes instead.
constexpr std::uint32_t NC_DIMENSION = 0x0A;
constexpr std::uint32_t NC_VARIABLE = 0x0B;
constexpr std::uint32_t NC_ATTRIBUTE = 0x0C;
// The count is four bytes at this offset; create writes it as zero, and append_record overwrites
// it in place after each record.
constexpr std::uint64_t RECORD_COUNT_AT = 4;  // after the magic "CDF\2"

// Rounds up to a multiple of 4, because header items and each variable's data end on 4-byte
// boundaries: padded(0)=0, padded(5)=8, padded(8)=8.
std::uint64_t padded(std::uint64_t bytes) { return (bytes + 3) / 4 * 4; }

// The header, built in memory: every number big-endian.
class header_bytes {
public:
    // Most significant byte first, so 0x0A becomes 00 00 00 0A.
    void u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes_.push_back(static_cast<unsigned char>(value >> shift));
        }
    }
    // High word, then low word, so all eight bytes stay big-endian.
    void u64(std::uint64_t value) {
        u32(static_cast<std::uint32_t>(value >> 32));
        u32(static_cast<std::uint32_t>(value));
    }
    void raw(const void* data, std::size_t length) {
        const auto* from = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), from, from + length);
    }
    // Pads relative to the start of the buffer, which is also the start of the file, so file
    // alignment follows.
    void pad() {
        while (bytes_.size() % 4 != 0) {
            bytes_.push_back(0);
        }
    }
    // Length, bytes, then padding: "time" takes 4+4 bytes and "temp1" takes 4+5+3.
    void name(const std::string& text) {
        u32(static_cast<std::uint32_t>(text.size()));
        raw(text.data(), text.size());
        pad();
    }
    std::size_t size() const { return bytes_.size(); }
    // Mutable access, so create can pass the buffer straight to fwrite.
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// A number held within `kind` and stored as it, big-endian.
void store(type kind, double value, unsigned char* out) {
    // Clamps into the type's range before the integer cast, since converting an out-of-range
    // double is undefined, and maps NaN to 0. For example, 300 as a byte gives 127, and -1.6 as a
    // short rounds to -2.
    const auto integer = [value](double least, double most) {
        if (std::isnan(value)) {
            return 0.0;
        }
        return std::round(std::fmin(std::fmax(value, least), most));
    };
    std::uint64_t bits = 0;
    // How many low-order bytes of bits are emitted below.
    int bytes = size_of(kind);
    switch (kind) {
        case type::byte:
        case type::text:
            // Text takes the byte path, so a number given for a text kind is stored as one signed
            // byte.
            bits = static_cast<std::uint8_t>(static_cast<std::int8_t>(integer(-128, 127)));
            break;
        case type::short_:
            bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(integer(-32768, 32767)));
            break;
        case type::int_:
            bits = static_cast<std::uint32_t>(
                static_cast<std::int32_t>(integer(-2147483648.0, 2147483647.0)));
            break;
        // Narrows to single precision, then copies the bit pattern with memcpy instead of a
        // pointer cast.
        case type::float_: {
            const float single = static_cast<float>(value);
            std::uint32_t word = 0;
            std::memcpy(&word, &single, sizeof word);
            bits = word;
            break;
        }
        case type::double_:
            std::memcpy(&bits, &value, sizeof bits);
            break;
    }
    // Emits the low `bytes` bytes of bits, highest first: a short -2 (bits 0xFFFE) becomes FF FE.
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(bits >> (8 * (bytes - 1 - i)));
    }
}

// Writes either the absent marker or the tag, the count, and per attribute its name, type, element
// count, values and padding. Text counts bytes and numbers count values, so two doubles write
// count 2 followed by 16 bytes.
void put_attributes(header_bytes& out, const std::vector<attribute>& attributes) {
    if (attributes.empty()) {
        out.u64(0);  // ABSENT
        return;
    }
    out.u32(NC_ATTRIBUTE);
    out.u32(static_cast<std::uint32_t>(attributes.size()));
    for (const attribute& each : attributes) {
        out.name(each.name);
        out.u32(static_cast<std::uint32_t>(each.kind));
        if (each.kind == type::text) {
            out.u32(static_cast<std::uint32_t>(each.text.size()));
            out.raw(each.text.data(), each.text.size());
        } else {
            out.u32(static_cast<std::uint32_t>(each.numbers.size()));
            for (const double number : each.numbers) {
                unsigned char value[8];
                store(each.kind, number, value);
                out.raw(value, static_cast<std::size_t>(size_of(each.kind)));
            }
        }
        // Each attribute's values are padded separately: 3 text bytes get one zero, and 2 shorts
        // get none.
        out.pad();
    }
}

// Reads errno when called, so it has to come straight after the failing call, before anything else
// can change errno.
std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Returns 1 for a value outside the enum, such as one cast from an unexpected integer.
int size_of(type kind) {
    switch (kind) {
        case type::byte:
        case type::text:
            return 1;
        case type::short_:
            return 2;
        case type::int_:
        case type::float_:
            return 4;
        case type::double_:
            return 8;
    }
    return 1;
}

attribute attribute::of_text(std::string name, std::string text) {
    attribute made;
    made.name = std::move(name);
    made.kind = type::text;
    made.text = std::move(text);
    return made;
}

attribute attribute::of_number(std::string name, type kind, double value) {
    attribute made;
    made.name = std::move(name);
    made.kind = kind;
    made.numbers = {value};
    return made;
}

// Every byte that is not an ASCII letter, digit or underscore becomes one underscore, so a
// multibyte character yields several. An underscore is then prefixed if the result is empty or
// starts with a digit: "3d temp" becomes "_3d_temp".
std::string safe_name(const std::string& wanted) {
    std::string name;
    for (const char c : wanted) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        name += letter || digit || c == '_' ? c : '_';
    }
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        name.insert(name.begin(), '_');
    }
    return name;
}

// Given as doubles so that store can encode them for any kind; the float value is narrowed when
// stored as float_.
double default_fill_value(type kind) {
    switch (kind) {
        case type::byte:
            return -127;
        case type::text:
            return 0;
        case type::short_:
            return -32767;
        case type::int_:
            return -2147483647;
        case type::float_:
        case type::double_:
            return 9.9692099683868690e+36;
    }
    return 0;
}

// Encodes one value and copies it count times: a short with count 3 gives 80 01 80 01 80 01, since
// -32767 is 0x8001. Count 0 gives an empty vector.
std::vector<unsigned char> default_fill(type kind, std::uint64_t count) {
    const int bytes = size_of(kind);
    unsigned char one[8];
    store(kind, default_fill_value(kind), one);
    std::vector<unsigned char> filled(count * static_cast<std::uint64_t>(bytes));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::memcpy(filled.data() + i * bytes, one, static_cast<std::size_t>(bytes));
    }
    return filled;
}

std::optional<file> file::create(const std::string& path, const layout& shape,
                                 std::string* reason) {
    // Index of the dimension of length 0, or -1 if there is none.
    int unlimited = -1;
    for (std::size_t i = 0; i < shape.dimensions.size(); ++i) {
        if (shape.dimensions[i].length == 0) {
            // A second zero-length dimension fails before anything is written.
            if (unlimited >= 0) {
                *reason = "two unlimited dimensions";
                return std::nullopt;
            }
            unlimited = static_cast<int>(i);
        }
    }
    // Each variable's size: of one record's values, or of all its data.
    struct sized {
        bool record = false;
        std::uint64_t bytes = 0;
    };
    // One entry per variable in layout order, matching begins and the header's variable list.
    std::vector<sized> sizes;
    int record_variables = 0;
    for (const variable& each : shape.variables) {
        sized one;
        std::uint64_t count = 1;
        for (std::size_t d = 0; d < each.dimensions.size(); ++d) {
            const int index = each.dimensions[d];
            // Rejects an index outside the dimension list, and the unlimited dimension anywhere
            // but first. Records hold each variable's values for one step back to back, so time
            // must vary slowest.
            if (index < 0 || index >= static_cast<int>(shape.dimensions.size()) ||
                (index == unlimited && d != 0)) {
                *reason = "variable " + each.name + ": bad dimensions";
                return std::nullopt;
            }
            // The unlimited dimension adds no factor: a double over (time, x) with x of length 3
            // has bytes 24, its size in one record.
            if (index == unlimited) {
                one.record = true;
            } else {
                count *= shape.dimensions[static_cast<std::size_t>(index)].length;
            }
        }
        one.bytes = count * static_cast<std::uint64_t>(size_of(each.kind));
        // Only fixed variables carry data; empty data is written as zeros later, and any other
        // size mismatch fails. A record variable's data is ignored.
        if (!one.record && !each.data.empty() && each.data.size() != one.bytes) {
            *reason = "variable " + each.name + ": its data is not its size";
            return std::nullopt;
        }
        record_variables += one.record ? 1 : 0;
        sizes.push_back(one);
    }

    // The header twice: once to learn its size, once with the offsets.
    file made;
    // Zero in the first pass; the second pass writes the offsets the first pass computed.
    std::vector<std::uint64_t> begins(shape.variables.size(), 0);
    header_bytes out;
    // Each offset is a fixed eight-byte field, so the header is the same size in both passes, and
    // offsets computed from pass 0 stay valid in pass 1.
    for (int pass = 0; pass < 2; ++pass) {
        out = header_bytes();
        out.raw("CDF\x02", 4);
        out.u32(0);  // no records yet
        if (shape.dimensions.empty()) {
            out.u64(0);
        } else {
            out.u32(NC_DIMENSION);
            out.u32(static_cast<std::uint32_t>(shape.dimensions.size()));
            for (const dimension& each : shape.dimensions) {
                out.name(each.name);
                // A length of 0 here is how the format marks the unlimited dimension.
                out.u32(static_cast<std::uint32_t>(each.length));
            }
        }
        put_attributes(out, shape.globals);
        if (shape.variables.empty()) {
            out.u64(0);
        } else {
            out.u32(NC_VARIABLE);
            out.u32(static_cast<std::uint32_t>(shape.variables.size()));
            for (std::size_t i = 0; i < shape.variables.size(); ++i) {
                const variable& each = shape.variables[i];
                out.name(each.name);
                out.u32(static_cast<std::uint32_t>(each.dimensions.size()));
                for (const int index : each.dimensions) {
                    out.u32(static_cast<std::uint32_t>(index));
                }
                put_attributes(out, each.attributes);
                // The enum's values are the format's type codes, so they are written as they are.
                out.u32(static_cast<std::uint32_t>(each.kind));
                const std::uint64_t vsize = padded(sizes[i].bytes);
                // The size field has 32 bits: a padded size above 0xfffffffc is written as
                // 0xffffffff rather than truncated. For a record variable this is its size in one
                // record.
                out.u32(vsize > 0xfffffffcULL ? 0xffffffffU : static_cast<std::uint32_t>(vsize));
                out.u64(begins[i]);
            }
        }
        // Where each variable's data begins: the fixed ones after the
        // header, then the records, one variable after another in each.
        std::uint64_t at = out.size();
        // Fixed variables go back to back after the header, each padded. With a 200-byte header
        // and fixed sizes 6 and 8, begins are 200 and 208, and records start at 216.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (!sizes[i].record) {
                begins[i] = at;
                at += padded(sizes[i].bytes);
            }
        }
        made.data_start_ = at;
        made.record_sizes_.clear();
        made.record_padded_.clear();
        made.record_kinds_.clear();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (sizes[i].record) {
                // A record variable's begin is the offset of its values in record 0; record n's
                // values lie record_size_ * n further on.
                begins[i] = at;
                // A lone record variable's records are not padded.
                const std::uint64_t step =
                    record_variables == 1 ? sizes[i].bytes : padded(sizes[i].bytes);
                made.record_sizes_.push_back(sizes[i].bytes);
                made.record_kinds_.push_back(shape.variables[i].kind);
                made.record_padded_.push_back(step);
                at += step;
            }
        }
        // With a short (2 bytes) and a double[3] (24), the steps are 4 and 24 and record_size_ is
        // 28; with a lone short it is 2.
        made.record_size_ = at - made.data_start_;
    }

    std::string temporary;
    // The header is written to a temporary file, so nothing at path changes until replace_with
    // succeeds.
    std::FILE* written =
        app_platform::create_beside(path, app_platform::new_file::as_any, &temporary, reason);
    if (written == nullptr) {
        return std::nullopt;
    }
    bool good = std::fwrite(out.bytes().data(), 1, out.size(), written) == out.size();
    for (std::size_t i = 0; good && i < sizes.size(); ++i) {
        if (sizes[i].record) {
            continue;
        }
        // Copied so it can be padded: empty data becomes all zeros, and 6 bytes get two zeros to
        // reach 8.
        std::vector<unsigned char> data = shape.variables[i].data;
        data.resize(padded(sizes[i].bytes), 0);
        good = std::fwrite(data.data(), 1, data.size(), written) == data.size();
    }
    if (!good) {
        *reason = why("cannot write the file's header");
    }
    // The data is forced to disk only if every write succeeded; any failure removes the temporary
    // and leaves path as it was.
    if (!good || !app_platform::flush_to_disk(written, reason)) {
        std::fclose(written);
        app_platform::remove_file(temporary);
        return std::nullopt;
    }
    // Closed before it takes its place (Windows renames no open file), then
    // opened again for the records.
    if (std::fclose(written) != 0) {
        *reason = why("cannot write the file's header");
        app_platform::remove_file(temporary);
        return std::nullopt;
    }
    if (!app_platform::replace_with(temporary, path, reason)) {
        app_platform::remove_file(temporary);
        return std::nullopt;
    }
    // "r+b" lets append_record seek and overwrite without truncating. If this open fails, the new
    // file stays at path with zero records.
    made.out_ = std::fopen(path.c_str(), "r+b");
    if (made.out_ == nullptr) {
        *reason = why("cannot open the file again for its records");
        return std::nullopt;
    }
    return made;
}

// exchange leaves other's out_ null, so its destructor closes nothing; the counters are plain
// copies.
file::file(file&& other) noexcept
    : out_(std::exchange(other.out_, nullptr)),
      records_(other.records_),
      data_start_(other.data_start_),
      record_size_(other.record_size_),
      record_sizes_(std::move(other.record_sizes_)),
      record_padded_(std::move(other.record_padded_)),
      record_kinds_(std::move(other.record_kinds_)) {}

// Closes the current file first and drops its close error. Self-assignment does nothing.
file& file::operator=(file&& other) noexcept {
    if (this != &other) {
        std::string ignored;
        close(&ignored);
        out_ = std::exchange(other.out_, nullptr);
        records_ = other.records_;
        data_start_ = other.data_start_;
        record_size_ = other.record_size_;
        record_sizes_ = std::move(other.record_sizes_);
        record_padded_ = std::move(other.record_padded_);
        record_kinds_ = std::move(other.record_kinds_);
    }
    return *this;
}

// Close errors are lost here; call close first to see them.
file::~file() {
    std::string ignored;
    close(&ignored);
}

bool file::append_record(const std::vector<std::span<const unsigned char>>& values,
                         std::string* reason) {
    // Requires one span per record variable, in layout order.
    if (out_ == nullptr || values.size() != record_sizes_.size()) {
        *reason = "the record does not match the file's variables";
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // An empty span means missing; any other span must be exactly the unpadded size.
        if (!values[i].empty() && values[i].size() != record_sizes_[i]) {
            *reason = "the record does not match the file's variables";
            return false;
        }
    }
    // Padding is at most 3 bytes, so four zeros cover every case.
    static const unsigned char zeros[4] = {};
    // Seeks to the slot after the counted records. A failed earlier append left records_
    // unchanged, so its partial bytes are overwritten. Example: 216 + 2 * 28 = 272.
    if (!app_platform::seek_to(out_, data_start_ + records_ * record_size_)) {
        *reason = why("cannot write the record");
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Zero for a lone record variable, because its step equals its size.
        const std::size_t padding = record_padded_[i] - record_sizes_[i];
        bool written = true;
        if (values[i].empty() && record_sizes_[i] > 0) {
            // Missing: the fill value, a piece at a time.
            const int size = size_of(record_kinds_[i]);
            const std::vector<unsigned char> fill =
                default_fill(record_kinds_[i], std::uint64_t{65536} / static_cast<unsigned>(size));
            for (std::uint64_t left = record_sizes_[i]; written && left > 0;) {
                const std::size_t piece = left < fill.size() ? left : fill.size();
                written = std::fwrite(fill.data(), 1, piece, out_) == piece;
                left -= piece;
            }
        } else {
            written = std::fwrite(values[i].data(), 1, values[i].size(), out_) == values[i].size();
        }
        if (!written || std::fwrite(zeros, 1, padding, out_) != padding) {
            *reason = why("cannot write the record");
            // Clears the stream's error flag so the next call does not start with it set.
            std::clearerr(out_);
            return false;
        }
    }
    // The record's bytes first, then the count that makes it part of the
    // file: a writer stopped between the two leaves the earlier records.
    if (std::fflush(out_) != 0) {
        *reason = why("cannot write the record");
        // Clears the error flag here too; records_ is unchanged, so the same slot is retried on
        // the next call.
        std::clearerr(out_);
        return false;
    }
    const std::uint64_t count = records_ + 1;
    // Big-endian like the header: count 3 becomes 00 00 00 03. Only the low 32 bits are written.
    const unsigned char number[4] = {
        static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
        static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
    // The flush pushes the new count out of the stdio buffer before returning.
    if (!app_platform::seek_to(out_, RECORD_COUNT_AT) ||
        std::fwrite(number, 1, sizeof number, out_) != sizeof number || std::fflush(out_) != 0) {
        *reason = why("cannot count the record");
        std::clearerr(out_);
        return false;
    }
    // records_ grows only once the count is written, so after a failure the next call writes the
    // same slot again.
    records_ = count;
    return true;
}

bool file::sync(std::string* reason) {
    // Returns false, without setting reason, when the file is already closed.
    return out_ != nullptr && app_platform::flush_to_disk(out_, reason);
}

bool file::close(std::string* reason) {
    if (out_ == nullptr) {
        return true;
    }
    // out_ is nulled before fclose, so a second call returns true even if the first failed, and
    // the handle is never closed twice.
    const bool closed = std::fclose(std::exchange(out_, nullptr)) == 0;
    if (!closed) {
        *reason = why("cannot close the file");
    }
    return closed;
}

}  // namespace netcdf
