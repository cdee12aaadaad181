#include "transfer/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "driver/headless.hpp"
#include "layout/export.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write;

using testing_support::mode_of;
using testing_support::names;
using testing_support::slurp;

// A temporary file in `dir` holding `content`.
base::TempFile temp_with(const fs::path& dir, const std::string& content) {
  auto t = base::TempFile::create(dir, transfer::kTransferTempPrefix);
  EXPECT_TRUE(t.has_value());
  EXPECT_EQ(::write(t->fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return std::move(*t);
}

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

// ---- texts, warnings, keys ----

TEST(TransferFiles, PhotoKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/IMG_1.CR2", "/a/IMG_1"},      {"/a/IMG_1.xmp", "/a/IMG_1"},
      {"/a/IMG_1.CR2.xmp", "/a/IMG_1"},  {"/a/IMG_1.CR2.XMP", "/a/IMG_1"},
      {"/a/IMG_1.JPG", "/a/IMG_1"},      {"/a/IMG_1.jpg.xmp", "/a/IMG_1.jpg"},
      {"/a/notes.txt", "/a/notes"},      {"/a/IMG_1", "/a/IMG_1"},
      {"/a/.xmp", "/a/.xmp"},            {"/a/x.tar.gz", "/a/x.tar"},
      {"/a/IMG_1.xmpp", "/a/IMG_1"},     {"/a.d/IMG", "/a.d/IMG"},
      {"IMG_2.nef.Xmp", "IMG_2"},        {"/a/b.", "/a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(transfer::photo_key(in).native(), want) << in;
}

TEST(TransferFiles, GroupThresholdsCountWholePhotos) {
  // three photos of two files each: a group is done with its last file
  std::vector<fs::path> sources{"/s/A.CR2", "/s/A.xmp", "/s/B.CR2", "/s/B.JPG", "/s/C.NEF", "/s/C.NEF.xmp"};
  auto t = transfer::group_thresholds(sources);
  EXPECT_EQ(t, (std::vector<std::uint64_t>{2, 4, 6}));
  const std::pair<std::uint64_t, std::uint64_t> done[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {5, 2}, {6, 3}};
  for (auto [handled, groups] : done) EXPECT_EQ(transfer::groups_done(t, handled), groups) << handled;
  // interleaved keys: the last position of each key counts
  EXPECT_EQ(transfer::group_thresholds({"/s/A.CR2", "/s/B.CR2", "/s/A.xmp"}), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(transfer::group_thresholds({}).empty());
}

TEST(TransferFiles, ErrorNameFilter) {
  const std::string long_name(300, 'x');
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"a\nb\tc.CR2", 180, "abc.CR2"},
      {long_name, 180, std::string(180, 'x')},
      {"\x7f" "d\xc2\x85\xc2\x9f" "e", 180, "de"},                      // DEL and C1 controls
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},                 // characters, not bytes
      {"ok\xff", 180, "ok\xef\xbf\xbd"},                                 // invalid UTF-8 replaced
      {"", 180, ""},
  };
  for (const auto& [in, limit, want] : cases) EXPECT_EQ(transfer::error_name(in, limit), want) << in;
}

TEST(TransferFiles, WarningsAndBookkeepingPaths) {
  transfer::Warnings w;
  transfer::warning(w, "A");
  transfer::warning(w, "B");
  transfer::warning(w, "A");
  EXPECT_EQ(w, (transfer::Warnings{"A", "B"}));
  EXPECT_EQ(transfer::bookkeeping_path("/d/transfers/X.json", "complete.json"), "/d/transfers/X.complete.json");
  EXPECT_EQ(transfer::bookkeeping_path("/d/transfers/X.json", "complete-U.json"), "/d/transfers/X.complete-U.json");
}

// ---- file facts ----

TEST(TransferFiles, HashAcceptsOnlyRegularFiles) {
  TempDir d;
  write(d / "f", "abc");
  fs::create_symlink(d / "f", d / "link");
  fs::create_directory(d / "dir");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(transfer::hash(d / "f").value(), base::sha256_hex("abc"));
  for (const char* name : {"link", "dir", "pipe"})
    EXPECT_EQ(transfer::hash(d / name).error(), "TRANSFER_SYMLINK_OR_SPECIAL_FILE") << name;
  EXPECT_EQ(transfer::hash(d / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(transfer::hash(std::string("/tmp/\0x", 7)).error(), base::kNulPathText);
}

TEST(TransferFiles, SameSeesTimesAndChanges) {
  TempDir d;
  write(d / "f", "abc");
  struct stat a {}, b {};
  ASSERT_EQ(::lstat((d / "f").c_str(), &a), 0);
  b = a;
  b.st_mode ^= 0200;
  b.st_nlink += 1;
  EXPECT_TRUE(transfer::same(a, b));
  struct timespec times[2] = {{0, UTIME_OMIT}, {a.st_mtim.tv_sec - 10, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), times, 0), 0);
  ASSERT_EQ(::lstat((d / "f").c_str(), &b), 0);
  EXPECT_FALSE(transfer::same(a, b));
  // Rewritten in place with size and modification time put back: only the
  // change time tells.
  ASSERT_EQ(::lstat((d / "f").c_str(), &a), 0);
  write(d / "f", "xyz");
  times[1] = a.st_mtim;
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), times, 0), 0);
  ASSERT_EQ(::lstat((d / "f").c_str(), &b), 0);
  ASSERT_EQ(b.st_size, a.st_size);
  EXPECT_FALSE(transfer::same(a, b));
  b = a;
  b.st_size += 1;
  EXPECT_FALSE(transfer::same(a, b));
}

TEST(TransferFiles, SourceSnapshots) {
  TempDir d;
  write(d / "f", "hello");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((d / "f").c_str(), &st), 0);
  EXPECT_EQ(transfer::source_snapshot(d / "f").value(),
            (transfer::Snapshot{5, 1'700'000'000'000'000'123ULL, static_cast<std::uint64_t>(st.st_dev),
                                static_cast<std::uint64_t>(st.st_ino)}));
  // before 1970
  struct timespec old[2] = {{0, UTIME_OMIT}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), old, 0), 0);
  EXPECT_EQ(transfer::source_snapshot(d / "f").error(), "second time provided was later than self");
  fs::create_symlink(d / "f", d / "link");
  EXPECT_EQ(transfer::source_snapshot(d / "link").error(), "TRANSFER_SYMLINK_OR_SPECIAL_FILE");
}

TEST(TransferFiles, DirectoryIdentityAndFreeSpace) {
  TempDir d;
  fs::create_directory(d / "dir");
  fs::create_directory_symlink(d / "dir", d / "link");
  write(d / "file", "x");
  struct stat st {};
  ASSERT_EQ(::stat((d / "dir").c_str(), &st), 0);
  const transfer::DirectoryId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  EXPECT_EQ(transfer::directory_id(d / "dir").value(), id);
  EXPECT_EQ(transfer::directory_id(d / "link").value(), id);
  EXPECT_EQ(transfer::directory_id(d / "file").error(), "DESTINATION_NOT_DIRECTORY");
  EXPECT_EQ(transfer::directory_id(d / "missing").error(), "No such file or directory (os error 2)");

  EXPECT_GT(transfer::available(d / "dir").value(), 0u);
  EXPECT_EQ(transfer::available(d / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(transfer::available(std::string("/\0", 2)).error(), base::nul_position_text(1));
}

// ---- publishing ----

const std::string kContent = "photo bytes";

TEST(TransferFiles, PublishByExclusiveRename) {
  TempDir d;
  transfer::Warnings w;
  auto t = temp_with(d.path(), kContent);
  ASSERT_EQ(::fchmod(t.fd(), 0640), 0);
  auto r = transfer::detail::publish(std::move(t), d / "IMG.CR2", base::sha256_hex(kContent), w, nullptr,
                                     [] { return false; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"IMG.CR2"});
  EXPECT_EQ(slurp(d / "IMG.CR2"), kContent);
  EXPECT_EQ(mode_of(d / "IMG.CR2"), 0640u);  // the rename keeps the temporary file's mode
  EXPECT_TRUE(w.empty());
  // a destination the system cannot take
  const fs::path nul = d.path().native() + std::string("/a\0b", 4);
  auto bad = transfer::detail::publish(temp_with(d.path(), kContent), nul, base::sha256_hex(kContent), w, nullptr,
                                       [] { return false; });
  EXPECT_EQ(bad.error(), base::nul_position_text(d.path().native().size() + 2));
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"IMG.CR2"});
}

TEST(TransferFiles, PublishFailuresLeaveNoTemporaryFile) {
  // rename error to simulate (0: the real exclusive rename), digest, whether
  // the destination exists beforehand, whether cancelled, expected error
  struct Case {
    const char* name;
    int rename_errno;
    bool good_digest;
    bool taken;
    bool cancelled;
    std::string error;
    bool warned;
  };
  const std::string exists_text = "File exists (os error 17)";
  const Case cases[] = {
      {"taken", 0, true, true, false, exists_text, false},
      {"taken portably", ENOTSUP, true, true, false, exists_text, true},
      {"mismatch", 0, false, false, false, "FINAL_DESTINATION_HASH_MISMATCH", false},
      {"mismatch portably", EINVAL, false, false, false, "FINAL_DESTINATION_HASH_MISMATCH", true},
      {"cancelled", 0, true, false, true, "TRANSFER_CANCELLED", false},
      {"other rename error", EACCES, true, false, false, "Permission denied (os error 13)", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    transfer::Warnings w;
    if (c.taken) write(d / "IMG.CR2", "earlier");
    base::RenameFn rename = base::rename_noreplace;
    if (c.rename_errno != 0) rename = [e = c.rename_errno](const fs::path&, const fs::path&) { return e; };
    auto r = transfer::detail::publish(temp_with(d.path(), kContent), d / "IMG.CR2",
                                       base::sha256_hex(c.good_digest ? kContent : "else"), w, nullptr,
                                       [&] { return c.cancelled; }, rename);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(names(d.path()), c.taken ? std::vector<std::string>{"IMG.CR2"} : std::vector<std::string>{})
        << c.name;
    if (c.taken) {
      EXPECT_EQ(slurp(d / "IMG.CR2"), "earlier") << c.name;
    }
    EXPECT_EQ(w.size(), c.warned ? 1u : 0u) << c.name;
  }
}

TEST(TransferFiles, PortablePublishingCopiesVerifiesAndWarnsOnce) {
  TempDir d;
  Umask open_mask(0);
  transfer::Warnings w{"EARLIER"};
  for (int e : {EINVAL, ENOTSUP, ENOSYS}) {
    const std::string content = "content " + std::to_string(e);
    const fs::path dest = d / ("IMG_" + std::to_string(e) + ".CR2");
    auto r = transfer::detail::publish(temp_with(d.path(), content), dest, base::sha256_hex(content), w, nullptr,
                                       [] { return false; },
                                       [e](const fs::path&, const fs::path&) { return e; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(dest), content);
    EXPECT_EQ(mode_of(dest), 0600u);
  }
  EXPECT_EQ(w, (transfer::Warnings{"EARLIER", "PORTABLE_FINALIZATION_USED"}));
  EXPECT_EQ(names(d.path()).size(), 3u);  // no temporary file left
}

TEST(TransferFiles, CancelDuringPortableCopyLeavesNothing) {
  TempDir d;
  transfer::Warnings w;
  const std::string big(3 << 20, 'p');  // three chunks
  int checks = 0;
  auto r = transfer::detail::publish(temp_with(d.path(), big), d / "IMG.CR2", base::sha256_hex(big), w, nullptr,
                                     [&] { return ++checks > 2; },  // after the first chunk
                                     [](const fs::path&, const fs::path&) { return ENOTSUP; });
  EXPECT_EQ(r.error(), "TRANSFER_CANCELLED");
  EXPECT_TRUE(names(d.path()).empty());
}

TEST(TransferFiles, PortableCopySendsThrottledFinalizeEvents) {
  TempDir d;
  host::HeadlessHost host;
  transfer::Warnings w;
  const std::vector<std::uint64_t> thresholds{2, 4};
  const auto now = std::chrono::steady_clock::now();
  // the last event long ago: one chunk sends one event; just now: none
  for (auto last : {now - std::chrono::seconds(1), now + std::chrono::hours(1)}) {
    const auto before = last;
    transfer::ProgressContext progress{&host, &thresholds, 2, 100, 900, &last, d / "src/IMG.CR2", {}};
    const fs::path dest = d / (host.events().empty() ? "A.CR2" : "B.CR2");
    auto r = transfer::detail::publish(temp_with(d.path(), kContent), dest, base::sha256_hex(kContent), w,
                                       &progress, [] { return false; },
                                       [](const fs::path&, const fs::path&) { return EINVAL; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(last != before, before < now);  // renewed only when sent
  }
  auto events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "transfer-progress");
  EXPECT_EQ(events[0].second, R"({"phase":"finalize","filesDone":1,"filesTotal":2,"bytesDone":100,)"
                              R"("bytesTotal":900,"current":")" +
                                  (d / "src/IMG.CR2").string() + "\"}");
}

TEST(TransferFiles, PublishControlledFollowsTheCancelCondition) {
  TempDir d;
  transfer::Warnings w;
  std::atomic<bool> own{false};
  auto last = std::chrono::steady_clock::now();
  transfer::ProgressContext progress{nullptr, nullptr, 0, 0, 0, &last, {}, {}};
  const std::string digest = base::sha256_hex(kContent);

  own = true;
  EXPECT_EQ(transfer::publish_controlled(temp_with(d.path(), kContent), d / "a", digest, w, progress, {&own}).error(),
            "TRANSFER_CANCELLED");
  own = false;
  transfer::TRANSFER = 2;
  EXPECT_EQ(transfer::publish_controlled(temp_with(d.path(), kContent), d / "a", digest, w, progress, {&own}).error(),
            "TRANSFER_CANCELLED");
  transfer::TRANSFER = 1;
  EXPECT_TRUE(names(d.path()).empty());
  EXPECT_TRUE(transfer::publish_controlled(temp_with(d.path(), kContent), d / "a", digest, w, progress, {&own}));
  transfer::TRANSFER = 0;
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"a"});
}

TEST(TransferFiles, WorkingCopiesFollowTheLayoutCancelFlag) {
  TempDir d;
  transfer::Warnings w;
  const std::string digest = base::sha256_hex(kContent);
  const auto cancelled = [] { return layout_export::CANCEL.load(); };
  layout_export::CANCEL = true;
  EXPECT_EQ(transfer::publish_working_copy(temp_with(d.path(), kContent), d / "a.jpg", digest, w, cancelled).error(),
            "WORKING_COPY_CANCELLED");
  EXPECT_TRUE(names(d.path()).empty());
  layout_export::CANCEL = false;
  EXPECT_TRUE(transfer::publish_working_copy(temp_with(d.path(), kContent), d / "a.jpg", digest, w, cancelled));
  EXPECT_EQ(transfer::publish_working_copy(temp_with(d.path(), kContent), d / "a.jpg", digest, w, cancelled).error(),
            "File exists (os error 17)");
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"a.jpg"});
}

// ---- bookkeeping files ----

TEST(TransferFiles, SyncDirectory) {
  TempDir d;
  transfer::Warnings w;
  EXPECT_TRUE(transfer::sync_directory(d.path(), w));
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(transfer::sync_directory(d / "missing", w).error(), "No such file or directory (os error 2)");
  // procfs cannot flush folders (EINVAL): success, warned once
  EXPECT_TRUE(transfer::sync_directory("/proc", w));
  EXPECT_TRUE(transfer::sync_directory("/proc/self", w));
  EXPECT_EQ(w, transfer::Warnings{std::string(transfer::kDirectorySyncUnsupported)});
}

TEST(TransferFiles, Journals) {
  TempDir d;
  Umask open_mask(0);
  const fs::path base = d / "R.json";
  transfer::Report empty;
  empty.id = "run";
  ASSERT_TRUE(transfer::write_journal(base, empty, "verified"));
  EXPECT_EQ(slurp(d / "R.verified.json"),
            R"({"cancelled":false,"copied":0,"errorCount":0,"id":"run","items":[],"moved":0,)"
            R"("phase":"verified","schema":2,"selected":0,"warningCount":0})");
  EXPECT_EQ(mode_of(d / "R.verified.json"), 0600u);

  transfer::Report r;
  r.id = "6f1c1a52-0000-4000-8000-000000000001";
  r.cancelled = true;
  r.selected = 3;
  r.files_copied = 2;
  r.files_moved = 1;
  r.items = {{"/s/a", "/d/a", std::string(64, 'a'), true}, {"/s/b", "/d/b", std::string(64, 'b'), false}};
  r.warnings = {"W"};
  r.errors = {"E1", "E2"};
  ASSERT_TRUE(transfer::write_journal(base, r, "complete"));
  const std::string first = slurp(d / "R.complete.json");
  EXPECT_EQ(first, R"({"cancelled":true,"copied":2,"errorCount":2,"id":"6f1c1a52-0000-4000-8000-000000000001",)"
                   R"("items":[{"index":0,"moved":true,"sha256":")" + std::string(64, 'a') +
                       R"("},{"index":1,"moved":false,"sha256":")" + std::string(64, 'b') +
                       R"("}],"moved":1,"phase":"complete","schema":2,"selected":3,"warningCount":1})");
  // a second journal of one phase fails and leaves the first alone
  r.errors.clear();
  EXPECT_EQ(transfer::write_journal(base, r, "complete").error(), "File exists (os error 17)");
  EXPECT_EQ(slurp(d / "R.complete.json"), first);
  ASSERT_TRUE(transfer::write_journal(base, r, "complete-U"));
  EXPECT_NE(slurp(d / "R.complete-U.json").find(R"("errorCount":0,)"), std::string::npos);
}

}  // namespace
