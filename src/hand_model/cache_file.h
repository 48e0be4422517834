// Publishing a generated model file into the user cache folder so that a
// concurrent reader of its path sees either the previous complete file or
// the new complete file, never a partial one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

// The message prefixes of one kind of generated file; each is followed by
// the path it concerns (in the platform's native form).
struct CacheFileMessages {
  std::string open;     // the temporary file cannot be created
  std::string write;    // writing or flushing the temporary file failed
  std::string publish;  // the temporary file cannot be renamed over the final file
  // True: `open` and `write` name the temporary file; false: the final file.
  bool name_temporary = false;
};

// Writes `text` byte for byte to a temporary file beside `final_path`
// (named <final file name>.tmp-<monotonic clock in ns>, created exclusively;
// a name already taken is skipped) and renames it over `final_path`. When
// the rename fails, `final_path` is removed and the rename tried once more.
// Any failure removes the temporary file and throws std::runtime_error with
// the matching message; no temporary file is left behind.
//
// `final_path` must lie in an existing folder; the caller chooses it inside
// the cache folder.
void publish_cache_file(const std::filesystem::path& final_path, std::string_view text,
                        const CacheFileMessages& messages);

// The two halves of `publish_cache_file`, for a caller that reads the file
// before it is published: `stage_cache_file` writes the temporary file and
// returns its path (failing as above, with the open and write messages);
// `publish_staged_cache_file` renames it over `final_path` (failing with the
// publish message, the temporary file removed). Only the writer knows the
// temporary file's name, so nothing else opens, replaces or removes it.
std::filesystem::path stage_cache_file(const std::filesystem::path& final_path,
                                       std::string_view text, const CacheFileMessages& messages);
void publish_staged_cache_file(const std::filesystem::path& staged,
                               const std::filesystem::path& final_path,
                               const CacheFileMessages& messages);

}  // namespace velmo
