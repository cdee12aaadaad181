// Publishing a finished file under its final name without ever replacing
// one, the temporary files it starts from, and private bookkeeping files.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"

namespace base {

// ---- paths the system can take ----

// The text of a path that cannot reach the system because it holds a NUL
// byte at `position`.
std::string nul_position_text(std::size_t position);
// Success when `path` holds no NUL byte, else the nul_position_text() text.
Status system_path(const fs::path& path);

// ---- temporary and published files ----

// A new file `prefix` + 6 random letters and digits + `suffix` in `folder`,
// created exclusively with mode 0600 (read and write). Removed again when the
// object goes away, unless its name was taken over by publishing. Removal is
// guarded: only when the name still holds the very file created.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(const fs::path& folder, std::string_view prefix,
                                                     std::string_view suffix = "");
  // Takes over a file's name and its handle (open for reading and writing).
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Removes the file now (guarded) and closes it.
  void dispose();
  // The name is gone (renamed away): gives up the handle without removing
  // anything under the old name.
  int take_handle();

 private:
  fs::path path_;
  int fd_ = -1;
};

// Removes the temporary files `prefix` + 6 characters + `suffix` in `folder`
// that no live process holds (each TempFile keeps its file locked): the
// leftovers of runs that died. Failures are ignored.
void remove_stale_temporaries(const fs::path& folder, std::string_view prefix, std::string_view suffix = "");

// ---- what work that dies leaves behind ----

// A trace of work while it writes: a new file held locked (flock) for as long
// as the work lives, naming (NUL-separated) what it puts down. A trace nobody
// holds belongs to work that died (killed, say): clear_dead_traces hands its
// notes to the caller. Removed when the work ends.
// The hidden name a trace is made under before it is given its own.
inline constexpr const char* kTracePrefix = ".trace-new-";

class LiveTrace {
 public:
  static std::expected<LiveTrace, std::string> open(const fs::path& path);
  LiveTrace(LiveTrace&&) noexcept = default;
  LiveTrace& operator=(LiveTrace&&) noexcept = default;
  ~LiveTrace();
  // Appends one note; the file is open for appending, so notes from two
  // threads never mix.
  // No flush unless `durable`: most notes have to outlive the process, not
  // the machine; a durable one is on disk before this returns.
  Status note(std::string_view entry, bool durable = false);
  // Lets go of the trace without removing it: start-up takes it over as
  // the trace of work that died.
  void keep() { fd_ = UniqueFd(); }

 private:
  LiveTrace(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

// For every trace "<name>`suffix`" in `folder` that no live process holds:
// `clear` gets its name without the suffix and its notes, then the trace is
// removed. Failures are ignored.
void clear_dead_traces(const fs::path& folder, std::string_view suffix,
                       const std::function<void(const std::string& name, const std::vector<std::string>& notes)>& clear);

// A file publishing has created and still holds. Released unkept, it removes
// its path, but only when the path (not followed) is still the file behind
// the handle and not a symbolic link. The handle is closed in every case.
class OwnedOutput {
 public:
  OwnedOutput(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  OwnedOutput(OwnedOutput&& other) noexcept;
  OwnedOutput(const OwnedOutput&) = delete;
  OwnedOutput& operator=(const OwnedOutput&) = delete;
  OwnedOutput& operator=(OwnedOutput&&) = delete;
  ~OwnedOutput();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// The exclusive rename: 0 on success, else the errno.
using RenameFn = std::function<int(const fs::path& from, const fs::path& to)>;

// Gives the finished file `from` the name `to` without ever replacing an
// existing entry, on every kind of volume: the exclusive rename; where the
// volume has none, a hard link (EEXIST when taken) and removal of `from`;
// where it has neither (FAT, exFAT), `to` is claimed by creating an empty
// file exclusively and `from` is renamed over the claim. An interrupted
// publish leaves at most that empty claim under `to`, never part of the
// file. 0, or the errno of the failure; `way` tells which way was taken.
enum class PublishWay { Renamed, Linked, Claimed };
int publish_noreplace(const fs::path& from, const fs::path& to, PublishWay* way = nullptr);

// What a caller adds between the steps of publishing a temporary file; each
// part may be left empty.
struct PublishSteps {
  // Asked before the hard link, once the name was given by it, and once the
  // name is claimed: true ends the publish with `cancelled_text`, and what it
  // made under the final name is removed.
  std::function<bool()> cancelled;
  std::string cancelled_text;
  // Told once the volume turns out to offer no exclusive rename, before the
  // hard link is tried.
  std::function<void()> no_exclusive_rename;
  // Told once the name was given by a hard link or over a claim.
  std::function<void()> named;
  // Asked before the final name is claimed with an empty file, so that the
  // caller can note the claim where a resume finds it; its failure ends the
  // publish.
  std::function<Status()> before_claim;
  // Stands in for a volume's exclusive rename in tests.
  RenameFn rename = rename_noreplace;
};

// Publishes a finished temporary file under `destination` the way
// publish_noreplace does. Gives the published file, held through the
// temporary file's handle: released unkept it is removed again, so the caller
// confirms it first and then keeps it. The temporary name is gone in every
// outcome. Errors: the system_path() text, `cancelled_text`, the before_claim
// failure, or the system's text.
std::expected<OwnedOutput, std::string> publish(TempFile temp, const fs::path& destination,
                                                const PublishSteps& steps);

// ---- bookkeeping files ----

// Creates a new file (exclusive, no symbolic link followed, mode 0600 before
// the umask), writes `bytes`, flushes it to stable storage and closes it.
// Error: the text of the first failing step; a partly written file stays.
Status private_create(const fs::path& path, std::string_view bytes);

}  // namespace base
