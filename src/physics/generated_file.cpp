#include "physics/generated_file.h"

#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace velmo {

GeneratedFileIdentity generated_file_identity(const std::filesystem::path& path) noexcept {
  GeneratedFileIdentity id;
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    id.valid = true;
    id.device = info.dwVolumeSerialNumber;
    id.number = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  CloseHandle(h);
#else
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id.valid = true;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.number = static_cast<std::uint64_t>(st.st_ino);
  }
#endif
  return id;
}

bool remove_generated_file(const std::filesystem::path& path,
                           const GeneratedFileIdentity& identity) noexcept {
  if (path.empty() || !(generated_file_identity(path) == identity)) return false;
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

}  // namespace velmo
