// The model file a simulation generates: written to its own temporary file,
// loaded from there, published under its cache path once the simulation
// stands, and removed again when the simulation ends, but only while the
// cache path still holds that very file and not one that another simulation
// (in this process or another) has published there since.
//
// A file is known by a mark, a comment line with a random token that the
// generator appends to the text. Device and file numbers would not do: the
// file system hands a freed number out again at once, so a later file can
// carry the number of an earlier one.
#pragma once

#include <filesystem>
#include <string>

#include "hand_model/cache_file.h"

namespace velmo {

struct GeneratedFileIdentity {
  std::string
      mark;  // the file's last line: an XML comment with a 128-bit random token; empty: none
};

// A fresh identity, unique among the files of every process.
GeneratedFileIdentity new_generated_file_identity();

// Renames the staged file over `final_path` (publish_staged_cache_file),
// never at the same time as this process removes a generated file.
void publish_generated_file(const std::filesystem::path& staged,
                            const std::filesystem::path& final_path,
                            const CacheFileMessages& messages);

// Removes `path` when the file there ends with the mark of `identity`;
// ignores every file-system error. Returns true when the file was removed.
bool remove_generated_file(const std::filesystem::path& path,
                           const GeneratedFileIdentity& identity) noexcept;

}  // namespace velmo
