// Identity of a file on disk (device and file number), so that a simulation
// removes its generated model only while the path still names the very file
// it published, not one that another simulation has published there since.
#pragma once

#include <cstdint>
#include <filesystem>

namespace velmo {

struct GeneratedFileIdentity {
  bool valid = false;        // false when the identity could not be read
  std::uint64_t device = 0;  // device (volume) that holds the file
  std::uint64_t number = 0;  // file number on that device (inode, file index)

  bool operator==(const GeneratedFileIdentity& o) const {
    return valid && o.valid && device == o.device && number == o.number;
  }
};

// The identity of the file `path` names (links followed); invalid when it
// cannot be read.
GeneratedFileIdentity generated_file_identity(const std::filesystem::path& path) noexcept;

// Removes `path` when it still names the file `identity` describes; ignores
// every file-system error. Returns true when the file was removed.
bool remove_generated_file(const std::filesystem::path& path,
                           const GeneratedFileIdentity& identity) noexcept;

}  // namespace velmo
