// A directory of the running test's own under the system's temporary
// directory, made empty at the start and removed at the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    std::filesystem::path file(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

    /// The names of what the directory holds.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

/// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace testkit
