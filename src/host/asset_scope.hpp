// The `asset` scheme's scope: the page may load files of the application
// cache folder, at any depth, and nothing else. A request path is decoded
// exactly once, checked component by component and then opened beneath the
// cache folder (openat2 RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a
// symbolic link that leads out of the folder is refused as well.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace asset_scope {

namespace fs = std::filesystem;

struct Refused {
  int status;          // 403 outside the scope or not a plain file, 404 missing inside
  std::string reason;  // for the log
};

// The request path of an asset URL ("/home/u/.cache/com.kavro.sorvin/a.jpg",
// percent-encoded as the web view hands it over) as a path relative to
// `root`. Refuses an encoded "/" (%2F), NUL, malformed escapes, "." and ".."
// segments, relative paths and paths outside `root` (compared with `root` as
// given and with its canonical form).
std::expected<std::string, Refused> relative_path(const fs::path& root, std::string_view request_path);

// The file's bytes; regular files only.
struct File {
  std::string bytes;
  std::string content_type;
};
std::expected<File, Refused> read(const fs::path& root, std::string_view request_path);

// Asset URL of an absolute path, as the page builds it: every segment
// percent-encoded on its own, so "/" never appears encoded.
std::string url_for(std::string_view absolute_path);

}  // namespace asset_scope
