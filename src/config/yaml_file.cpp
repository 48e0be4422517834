#include "config/yaml_file.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/utf8_path.h"

namespace velmo {

namespace fs = std::filesystem;

YAML::Node load_yaml_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw YAML::BadFile(path_to_utf8(path));
  // Read in pieces up to one beyond the limit: the size a file reports may
  // change while it is read, and a device or pipe reports none.
  std::string text;
  std::string piece(std::size_t{1} << 16, '\0');
  while (text.size() <= kMaxYamlFileBytes &&
         (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0))
    text.append(piece, 0, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw YAML::BadFile(path_to_utf8(path));
  if (text.size() > kMaxYamlFileBytes) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    const std::string size_text = !ec && size > kMaxYamlFileBytes
                                      ? std::to_string(size)
                                      : "more than " + std::to_string(kMaxYamlFileBytes);
    throw std::runtime_error("YAML file is too large: " + path_to_utf8(path) + " (" + size_text +
                             " bytes; at most " + std::to_string(kMaxYamlFileBytes) + ")");
  }
  return YAML::Load(text);
}

}  // namespace velmo
