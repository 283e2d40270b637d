// A writer of NetCDF files in the classic format with 64-bit offsets (the
// format every NetCDF reader has read for twenty years: MATLAB's and
// Octave's ncread, xarray, ncdump), for captures that grow one record at a
// time and must stay readable whatever stops the writer.
//
// The file is a header (dimensions, attributes, variables and where each
// one's data begins) and then the data: first the variables that do not
// grow, then one record after another, each holding every record
// variable's values for one step of the unlimited dimension. The header's
// record count is rewritten after each record's bytes, so a reader of a
// file whose writer was killed sees every record that was whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace netcdf {

/// The classic format's types (the numbers are the format's own).
enum class type : int { byte = 1, text = 2, short_ = 3, int_ = 4, float_ = 5, double_ = 6 };

/// Bytes a value of `kind` takes.
int size_of(type kind);

/// An attribute: text, or numbers of one type.
struct attribute {
    std::string name;
    type kind = type::text;
    std::string text;             // for type::text
    std::vector<double> numbers;  // for the others (held within the type on writing)

    static attribute of_text(std::string name, std::string text);
    static attribute of_number(std::string name, type kind, double value);
};

/// A dimension; the one of length 0 is the unlimited one (at most one).
struct dimension {
    std::string name;
    std::uint64_t length = 0;
};

/// A variable over some of the dimensions (their indices, in order; the
/// unlimited one first where it is one of them).
struct variable {
    std::string name;
    type kind = type::double_;
    std::vector<int> dimensions;
    std::vector<attribute> attributes;
    // A variable that does not grow: its whole data, as stored (empty:
    // zeros).
    std::vector<unsigned char> data;
};

struct layout {
    std::vector<dimension> dimensions;
    std::vector<attribute> globals;
    std::vector<variable> variables;
};

/// A name the format takes as a variable's or dimension's: a letter or
/// underscore first, then letters, digits and underscores (what every
/// reader takes as it is); "" becomes "_".
std::string safe_name(const std::string& wanted);

/// One file being written. Values are given as the format stores them:
/// big-endian, one variable's values for one record in a row.
class file {
public:
    /// Writes the header and the variables that do not grow to a new file
    /// beside `path` and puts it in place (so no half-written header is
    /// ever at `path`), replacing what was there. nullopt with the reason
    /// when it cannot.
    static std::optional<file> create(const std::string& path, const layout& shape,
                                      std::string* reason);
    file(file&& other) noexcept;
    file& operator=(file&& other) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file();

    /// Appends one record: `values[i]` the bytes of the i-th record
    /// variable (in the layout's order) for this step, each exactly its
    /// size, or an empty span for values that are missing (written as the
    /// type's fill value). Then counts it in the header. False with the
    /// reason (a full disk, a size limit): what was counted before stays
    /// whole.
    bool append_record(const std::vector<std::span<const unsigned char>>& values,
                       std::string* reason);

    /// Writes what has been written through to the disk.
    bool sync(std::string* reason);

    /// Closes the file (done by the destructor too).
    bool close(std::string* reason);

    std::uint64_t records() const { return records_; }
    /// Bytes one record variable takes in a record, its padding aside.
    std::uint64_t record_bytes_of(int record_index) const { return record_sizes_[record_index]; }

private:
    file() = default;

    std::FILE* out_ = nullptr;
    std::uint64_t records_ = 0;
    std::uint64_t data_start_ = 0;             // where the records begin
    std::uint64_t record_size_ = 0;            // one record, padding included
    std::vector<std::uint64_t> record_sizes_;  // each record variable's values, unpadded
    std::vector<std::uint64_t> record_padded_;
    std::vector<type> record_kinds_;
};

/// The format's own bytes for `count` values of `kind` that stand for
/// "missing" (the default fill values every reader knows).
std::vector<unsigned char> default_fill(type kind, std::uint64_t count);

/// The default fill value of `kind` as a number (for the _FillValue attribute).
double default_fill_value(type kind);

}  // namespace netcdf
