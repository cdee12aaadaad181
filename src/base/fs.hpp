// File-system helpers with one rule each.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/unique_fd.hpp"

namespace base {

namespace fs = std::filesystem;

// The one format of an operating-system error everywhere:
// strerror(e) + " (os error " + e + ")".
std::string os_error(int err);

// "file://" and the path with every byte outside A-Z a-z 0-9 - . _ ~ /
// percent-encoded (upper-case hex).
std::string file_uri(std::string_view path);
// os_error(errno).
std::string last_os_error();
// Text of a std::error_code from the system category in the same format.
std::string os_error(const std::error_code& ec);

using Status = std::expected<void, std::string>;

// Renames `from` to `to` without ever replacing an existing entry
// (renameat2 RENAME_NOREPLACE). No plain-rename fallback. 0, or the errno of
// the failure (ENOSYS where the system has no renameat2).
int rename_noreplace(const fs::path& from, const fs::path& to);
// The same as a status with the operating-system error's text.
Status rename_exclusive(const fs::path& from, const fs::path& to);
// Swaps two existing entries in one step (renameat2 RENAME_EXCHANGE): 0, or
// the errno of the failure.
int rename_exchange(const fs::path& from, const fs::path& to);
// True for the errors of a volume that does not offer an operation
// (EINVAL, ENOTSUP/EOPNOTSUPP, ENOSYS).
bool unsupported_errno(int err);
// fsync of an open file, retried while interrupted: 0, or the errno of the
// failure.
int flush_fd(int fd);
// fsync of a file by path, and of a folder (opened as a folder: a pipe put in
// its place never holds the caller).
Status flush_file(const fs::path& p);
Status flush_folder(const fs::path& dir);
// The folder flush as the errno of its failure (0: flushed), for a caller
// that tells a volume unable to flush folders from a failure.
int flush_folder_error(const fs::path& dir);
// Reads a whole regular file.
std::expected<std::string, std::string> read_file(const fs::path& p);
// Writes all of `size` bytes at `data` to `fd` (interrupted writes
// retried); 0 or the errno of the failure.
int write_all(int fd, const void* data, std::size_t size);
// Writes `data` to `p` (created or truncated), mode 0644.
Status write_file(const fs::path& p, std::string_view data);
// Makes a folder and every missing parent (mode 0777 before the umask); an
// existing folder is fine, anything else in its place is "File exists".
Status create_folder_all(const fs::path& folder);
// The mode a new file in the user's folders normally gets: 0666 less the
// process's umask (read without changing it; 022 when unreadable).
unsigned shared_file_mode();

// A path text holding a NUL byte cannot reach the system intact.
inline constexpr const char* kNulPathText = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Opens a photo (or folder) for reading without ever blocking or acting on a
// device: pipes, devices and sockets are refused with EINVAL before they are
// opened (opening one alone can act: a serial line's DTR, a tape's rewind, a
// waiting pipe writer released), and checked again on what was opened.
// Returns the descriptor (close-on-exec) and its facts.
struct OpenedFile {
  UniqueFd fd;
  struct ::stat facts {};
};
std::expected<OpenedFile, std::string> open_photo(const fs::path& p);

// Home folder from $HOME (empty when unset).
fs::path home_folder();

}  // namespace base
