/*
 * Runs the transfer engine on real files in temporary folders and checks what it reports,
 * publishes and leaves behind. A test writes sources, builds a RunInput and hands it to a Runner,
 * which calls transfer::run_impl and turns the host's progress payloads into Event values. A hook
 * on those events lets a test change files or cancel at an exact step without sleeping. Cancelling
 * goes through the global transfer::TRANSFER, which the fixture sets to 1 and a test to 2, or
 * through a flag owned by one run. The resume tests interrupt one Runner and start a second from
 * the plan it stored.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "support/harness.hpp"
#include "transfer/engine.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write;

// Runner fills these fields by position, and the four counters share one type, so swapping two of
// them here would still compile and mix up the numbers.
struct Event {
  std::string phase;
  std::string current;
  std::uint64_t done, total, bytes_done, bytes_total;
};

// A run of the engine on a headless host that records its progress and can
// act between two steps (the hook sees every event as it is sent).
struct Runner {
  host::HeadlessHost host;
  std::vector<Event> events;
  std::function<void(const Event&)> hook;
  // The report and the holders are passed to the run by reference and live here, so what was
  // recorded up to a failure can be checked after go returns an error.
  transfer::Report report;
  transfer::RunHolders holders;
  base::Status result;

  // The handler captures this, so a Runner must stay where it was built: in a copy or a moved
  // object, on_event would still write to the first one.
  Runner() {
    host.on_event = [this](const std::string& name, const std::string& payload) {
      if (name != "transfer-progress") return;
      auto j = base::Json::parse(payload);
      Event e{j["phase"], j["current"], j["filesDone"], j["filesTotal"], j["bytesDone"], j["bytesTotal"]};
      // Stored before the hook acts, so the record includes the very event that triggered a
      // cancellation or a file change.
      events.push_back(e);
      if (hook) hook(e);
    };
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.phase);
    return out;
  }
  // The input is a copy, so setting the host does not reach the caller's object, while a shared
  // cancel_flag stays the same flag in both. The status is kept in a member as well, because a
  // message such as << run.result.error() has no other hold on the value that go returned inside
  // the assertion.
  base::Status go(transfer::RunInput in) {
    in.host = &host;
    report.selected = in.sources.size();
    holders.current = in.destination;
    result = transfer::run_impl(in, report, holders);
    return result;
  }
};

transfer::RunInput input(const fs::path& destination, std::vector<std::string> sources, bool moving = false) {
  transfer::RunInput in;
  in.destination = destination;
  in.sources = std::move(sources);
  in.moving = moving;
  return in;
}

// A file that cannot be read gives a marker text instead of an empty string, so a missing copy is
// told apart from an empty one.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// UTIME_OMIT leaves the access time alone, and the fixed 123456789 nanoseconds reveal a copy that
// keeps whole seconds only. A link is changed itself, not its target. A failing ASSERT here ends
// this helper alone; the calling test goes on with the failure recorded.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  struct timespec t[2] = {{0, UTIME_OMIT}, {seconds, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// Finds the engine's temporary files by their name prefix, in subfolders too. The folder must
// exist, since the iterator throws otherwise.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().starts_with(".kavro-transfer-")) out.push_back(e.path());
  return out;
}

// The members are public because the change functions in StoredPlanChecks receive the fixture by
// reference and reach src, dst and plan_file() through it.
class TransferEngine : public ::testing::Test {
 public:
  void SetUp() override {
    // At 1 a run may proceed; at 2 it ends with TRANSFER_CANCELLED. The value is global to the
    // process, so a test that stores 2 has to store 1 again before its next run.
    transfer::TRANSFER.store(1);
    src = tmp / "src";
    dst = tmp / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
  }
  void TearDown() override { transfer::TRANSFER.store(0); }
  TempDir tmp;
  fs::path src, dst;
};

TEST_F(TransferEngine, CopiesGroupsVerifiedWithTimesAndModes) {
  write(src / "IMG_0001.CR3", "raw one");
  write(src / "IMG_0001.xmp", "sidecar");
  write(src / "IMG_0001.JPG", "jpeg twin");
  // Larger than what a copy keeps waiting in memory, with a tail that ends
  // off any block boundary; no two of its pieces alike.
  constexpr std::size_t kLarge = (37u << 20) + 123u;
  std::string large(kLarge, '\0');
  for (std::size_t k = 0; k < kLarge; ++k) large[k] = static_cast<char>((k * 131u) ^ (k >> 12));
  write(src / "IMG_0002.CR3", large);
  ::chmod((src / "IMG_0001.CR3").c_str(), 0640);
  set_mtime(src / "IMG_0001.CR3", 1'600'000'000);

  Runner run;
  // Two requested paths become four files: IMG_0001.CR3 brings its .xmp and its .JPG twin along,
  // and IMG_0002.CR3 stands alone.
  auto in = input(dst, {(src / "IMG_0001.CR3").string(), (src / "IMG_0002.CR3").string()});
  in.include_jpeg = true;
  ASSERT_TRUE(run.go(in)) << run.result.error();

  ASSERT_EQ(run.report.items.size(), 4u);
  EXPECT_EQ(run.report.files_copied, 4u);
  for (const auto& item : run.report.items) {
    EXPECT_EQ(read(item.destination), read(item.source));
    EXPECT_EQ(item.sha256, base::sha256_hex(read(item.source)));
    EXPECT_FALSE(item.moved);
    // The engine reports resolved paths, so the comparison is with the canonical folder; it holds
    // even where the temporary folder is reached through a symbolic link.
    EXPECT_EQ(fs::path(item.destination).parent_path(), fs::canonical(dst));
  }
  struct ::stat st {};
  ASSERT_EQ(::stat((dst / "IMG_0001.CR3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_TRUE(leftovers(dst).empty());
  EXPECT_TRUE(run.report.phase_ms.contains("prepare"));
  EXPECT_TRUE(run.report.phase_ms.contains("copy_and_verify_files"));
  EXPECT_EQ(run.holders.stage, "journal-before-source-removal");
  EXPECT_FALSE(run.holders.current);

  // "prepare" counts requested paths; the rest count photo groups, which
  // finish only with their last file.
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events[0].phase, "prepare");
  EXPECT_EQ(run.events[0].total, 2u);
  std::vector<std::uint64_t> done;
  for (const auto& e : run.events)
    if (e.phase == "verified") {
      done.push_back(e.done);
      EXPECT_EQ(e.total, 2u);
      // The byte total covers the files of both groups: 7 for "raw one", 7 for "sidecar", 9 for
      // "jpeg twin" and 38'797'435 for the large file, 38'797'458 together.
      EXPECT_EQ(e.bytes_total, 7u + 7u + 9u + kLarge);
    }
  // One event per file, four in all. The first two files of the group of three leave the count at
  // 0, its third raises it to 1, and the lone file of the second group makes it 2.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 0, 1, 2}));
  EXPECT_EQ(run.events.back().bytes_done, run.events.back().bytes_total);
}

// The user.* extended attributes a file manager keeps its tags in travel
// with a copy and a move, as `cp -a` keeps them.
TEST_F(TransferEngine, CopyAndMoveKeepUserAttributes) {
  write(src / "a.CR3", "raw a");
  write(src / "b.CR3", "raw b");
  for (const char* name : {"a.CR3", "b.CR3"})
    if (::setxattr((src / name).c_str(), "user.xdg.tags", "keep", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
  auto tags = [](const fs::path& p) {
    char v[16] = {};
    const ssize_t n = ::getxattr(p.c_str(), "user.xdg.tags", v, sizeof v);
    return n < 0 ? std::string("<none>") : std::string(v, static_cast<std::size_t>(n));
  };
  // Each mode has a source of its own, since the move takes its file away.
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "move" : "copy");
    const fs::path source = src / (moving ? "b.CR3" : "a.CR3");
    Runner run;
    ASSERT_TRUE(run.go(input(dst, {source.string()}, moving))) << run.result.error();
    EXPECT_EQ(tags(dst / source.filename()), "keep");
    EXPECT_TRUE(run.report.warnings.empty());
  }
}

// A photo shared with one other person by an access list arrives shared
// through a copy and a move, its group with the list's mask, and with its
// trusted.* attribute.
TEST_F(TransferEngine, CopyAndMoveKeepAccessListAndTrustedAttributes) {
  for (const char* name : {"c.CR3", "d.CR3"}) {
    write(src / name, name);
    if (!testing_support::share_with(src / name, 65534)) GTEST_SKIP() << "no access lists here";
  }
  // Reading trusted.* attributes takes CAP_SYS_ADMIN. Without it the source shows none, and just
  // that check is left out while the access list is still compared.
  const bool trusted = testing_support::attribute(src / "c.CR3", "trusted.kavro.origin").has_value();
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "move" : "copy");
    const fs::path source = src / (moving ? "d.CR3" : "c.CR3");
    Runner run;
    ASSERT_TRUE(run.go(input(dst, {source.string()}, moving))) << run.result.error();
    const fs::path arrived = dst / source.filename();
    EXPECT_EQ(testing_support::attribute(arrived, "system.posix_acl_access"), testing_support::shared_access_list(65534));
    if (trusted) {
      EXPECT_EQ(testing_support::attribute(arrived, "trusted.kavro.origin"), "card-2");
    }
    // On a file with an access list, the group digit of the mode is the list's mask, so the middle
    // 6 of 0664 stands for a mask of read and write.
    EXPECT_EQ(testing_support::mode_of(arrived), 0664u);
    EXPECT_TRUE(run.report.warnings.empty());
  }
}

// The first four cases request no sources, so their outcome depends on the destination alone. The
// path with a NUL inside has to be refused as such, because read as a C string it would end at the
// NUL and name dst itself. The last case fails on its source, as notes.txt is never created.
TEST_F(TransferEngine, PreparationFailures) {
  write(tmp / "file", "x");
  fs::create_symlink(dst, tmp / "link");
  struct Case {
    fs::path destination;
    std::vector<std::string> sources;
    std::string error;  // empty: success
  } cases[] = {
      {tmp / "missing", {}, base::os_error(ENOENT)},
      {tmp / "file", {}, "DESTINATION_NOT_DIRECTORY"},
      {tmp / "link", {}, ""},  // a link to a folder is that folder
      {std::string(dst) + std::string(1, '\0') + "x", {}, base::kNulPathText},
      {dst, {(src / "notes.txt").string()}, base::os_error(ENOENT)},
  };
  for (const auto& c : cases) {
    Runner run;
    auto r = run.go(input(c.destination, c.sources));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.destination;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(run.holders.stage, "preflight");
    }
  }
}

TEST_F(TransferEngine, EmptyPlanStillPreparesAndJournals) {
  fs::create_directories(tmp / "transfers");
  auto in = input(dst, {});
  // The base path gives the journal its name: run.json leads to run.verified.json in the same
  // folder, which the test creates first. The journal is written even when it has no items to
  // list.
  in.base = tmp / "transfers" / "run.json";
  Runner run;
  ASSERT_TRUE(run.go(in)) << run.result.error();
  EXPECT_EQ(run.phases(), std::vector<std::string>{"prepare"});
  EXPECT_EQ(run.report.phase_ms.size(), 2u);
  auto journal = base::Json::parse(read(tmp / "transfers" / "run.verified.json"));
  EXPECT_EQ(journal["phase"], "verified");
  EXPECT_TRUE(journal["items"].empty());
}

TEST_F(TransferEngine, CancelledAtTheStartOrByTheOwnFlag) {
  write(src / "a.jpg", "a");
  {
    // Cancelled before the run begins, so not even the "prepare" event is sent.
    transfer::TRANSFER.store(2);
    Runner run;
    auto r = run.go(input(dst, {(src / "a.jpg").string()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "TRANSFER_CANCELLED");
    EXPECT_TRUE(run.events.empty());
    transfer::TRANSFER.store(1);
  }
  {
    auto in = input(dst, {(src / "a.jpg").string()});
    in.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    Runner run;
    // The hook sets the flag through the test's own input. The run works on a copy of that input,
    // but both hold the same shared flag. The global stays at 1 here, so the flag alone stops the
    // run.
    run.hook = [&](const Event& e) {
      if (e.phase == "prepare") in.cancel_flag->store(true);
    };
    auto r = run.go(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "TRANSFER_CANCELLED");
    EXPECT_TRUE(run.report.items.empty());
    EXPECT_FALSE(fs::exists(dst / "a.jpg"));
    EXPECT_TRUE(leftovers(dst).empty());
  }
}

TEST_F(TransferEngine, DestinationReplacedDuringTheRun) {
  write(src / "a.jpg", "a");
  write(src / "b.jpg", "b");
  Runner run;
  run.hook = [&](const Event& e) {
    if (e.phase == "verified") {
      // Once a.jpg is published, the path dst is made to name a new, empty folder, while the one
      // the run started with lives on as "old". The path still exists and is still a folder, so
      // the run has to tell the two folders apart to fail here.
      fs::rename(dst, tmp / "old");
      fs::create_directories(dst);
    }
  };
  auto r = run.go(input(dst, {(src / "a.jpg").string(), (src / "b.jpg").string()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DESTINATION_CHANGED");
  EXPECT_EQ(run.report.items.size(), 1u);
  // b was copied in the same batch as a; the change is found before its
  // verified copy would be published.
  EXPECT_EQ(run.holders.stage, "verify-temp-and-source");
  EXPECT_EQ(run.holders.current, src / "b.jpg");
  EXPECT_FALSE(fs::exists(tmp / "old" / "b.jpg"));
}

// Copies are flushed, read back and published in batches: a failure at one
// file still leaves every file before it published, in order, and nothing
// of the files after it.
TEST_F(TransferEngine, FailureAfterSeveralBatchesKeepsTheFilesBeforeIt) {
  std::vector<std::string> sources;
  for (int k = 0; k < 40; ++k) {
    const std::string name = "IMG_" + std::to_string(1000 + k) + ".jpg";
    // The letters repeat after 26 files (k = 0 and k = 26 both give 'a'), but the lengths run from
    // 5000 to 5039, so no two files are alike and a mix-up between copies would be seen.
    write(src / name, std::string(5000 + k, static_cast<char>('a' + k % 26)));
    sources.push_back((src / name).string());
  }
  Runner run;
  auto in = input(dst, sources);
  // Called once the plan is made, when the name IMG_1037.jpg was still free. The clash is
  // therefore met at publishing and not during planning.
  in.promised = [&](std::vector<transfer::Planned>&, std::size_t, const fs::path&) -> base::Status {
    write(dst / "IMG_1037.jpg", "theirs");  // taken after planning
    return {};
  };
  auto r = run.go(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::os_error(EEXIST));
  EXPECT_EQ(run.holders.stage, "finalize-destination");
  EXPECT_EQ(read(dst / "IMG_1037.jpg"), "theirs");
  ASSERT_EQ(run.report.items.size(), 37u);
  // Indexes 0 to 36 are the 37 published files. Index 37 is in neither branch, because its name
  // holds "theirs", which is checked above.
  for (std::size_t k = 0; k < 40; ++k) {
    const fs::path copy = dst / fs::path(sources[k]).filename();
    if (k < 37) {
      EXPECT_EQ(run.report.items[k].source, sources[k]);
      EXPECT_EQ(read(copy), read(sources[k]));
    } else if (k > 37) {
      EXPECT_FALSE(fs::exists(copy)) << copy;
    }
  }
  EXPECT_TRUE(leftovers(dst).empty());
}

TEST_F(TransferEngine, NeverReplacesAFileThatAppearedAfterPlanning) {
  write(src / "a.jpg", "a");
  write(src / "b.jpg", "b");
  Runner run;
  // The first "verified" event belongs to a.jpg, so the foreign file takes the name b.jpg after
  // planning and just before b's own copy would be published. Publishing must then fail with
  // EEXIST instead of replacing it.
  run.hook = [&](const Event& e) {
    if (e.phase == "verified") write(dst / "b.jpg", "theirs");
  };
  auto r = run.go(input(dst, {(src / "a.jpg").string(), (src / "b.jpg").string()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::os_error(EEXIST));
  EXPECT_EQ(run.holders.stage, "finalize-destination");
  EXPECT_EQ(read(dst / "b.jpg"), "theirs");
  EXPECT_TRUE(leftovers(dst).empty());
}

TEST_F(TransferEngine, InsufficientDiskSpace) {
  // Measured before huge.jpg exists. That file later gets its length from truncate and holds no
  // data blocks, so it hardly changes the free space itself.
  auto free = transfer::available(dst);
  ASSERT_TRUE(free);
  {
    std::ofstream(src / "huge.jpg");
  }
  // A sparse file as large as the free space: needs twice that plus headroom.
  if (::truncate((src / "huge.jpg").c_str(), static_cast<off_t>(*free)) != 0) GTEST_SKIP() << "no sparse file";
  Runner run;
  auto r = run.go(input(dst, {(src / "huge.jpg").string()}));
  ASSERT_FALSE(r);
  // The code alone; the amounts beside it: the photo twice and 4 MiB kept free.
  EXPECT_EQ(r.error(), "INSUFFICIENT_DISK_SPACE");
  ASSERT_TRUE(run.report.disk_space);
  // With 10 GiB free, for example, the photo counts as 10 GiB and the run needs 20 GiB and 4 MiB,
  // which cannot fit whatever the size of the disk.
  EXPECT_EQ(run.report.disk_space->needed, 2 * *free + 4194304);
  EXPECT_LT(run.report.disk_space->free, run.report.disk_space->needed);
}

// A small ext4 volume on a loop device, mounted for one test (root only).
class LoopVolume {
 public:
  // Each step that fails returns early with mounted_ still false, so ready() is false and the test
  // is skipped. The image is a sparse file of 256 MiB, and -F makes mkfs.ext4 accept a regular
  // file in place of a block device.
  LoopVolume(const fs::path& folder, const std::string& options) : image_(folder / "volume.img"), mnt_(folder / "mnt") {
    fs::create_directories(mnt_);
    std::ofstream{image_};
    if (::geteuid() != 0 || ::truncate(image_.c_str(), 256 << 20) != 0) return;
    if (!base::run({"/usr/sbin/mkfs.ext4", "-q", "-F", image_.string()}).succeeded()) return;
    if (!base::run({"/usr/bin/mount", "-o", "loop," + options, image_.string(), mnt_.string()}).succeeded()) return;
    mounted_ = true;
    // The device whose counters tell what the volume read.
    std::istringstream mounts(base::read_file("/proc/self/mounts").value_or(""));
    std::string device, at, rest;
    // A line holds the device, the mount point and the rest. With /dev/loop3 mounted at mnt_,
    // stat_ becomes /sys/block/loop3/stat. If no line matches, stat_ stays empty and ready() is
    // false, yet the destructor still unmounts the volume.
    while (mounts >> device >> at && std::getline(mounts, rest))
      if (at == mnt_.string() && device.starts_with("/dev/loop"))
        stat_ = fs::path("/sys/block") / fs::path(device).filename() / "stat";
  }
  // A plain umount fails while something still uses the volume. The lazy form then detaches it
  // from the tree, so that the folder holding the mount point can be removed afterwards.
  ~LoopVolume() {
    if (mounted_ && !base::run({"/usr/bin/umount", mnt_.string()}).succeeded())
      (void)base::run({"/usr/bin/umount", "-l", mnt_.string()});
  }
  bool ready() const { return mounted_ && !stat_.empty(); }
  const fs::path& path() const { return mnt_; }
  // Bytes read from the device so far.
  std::uint64_t bytes_read() const {
    // The third field counts sectors of 512 bytes whatever the device's own block size, so 12288
    // sectors are 6 MiB. If the file cannot be read, the count is 0.
    std::istringstream fields(base::read_file(stat_).value_or(""));
    std::uint64_t reads = 0, merged = 0, sectors = 0;
    fields >> reads >> merged >> sectors;
    return sectors * 512;
  }

 private:
  fs::path image_, mnt_, stat_;
  bool mounted_ = false;
};

// The check after the flush reads each copy back from the disk, not from the
// pages the copy left in memory, also on a volume that accepts direct reads
// and serves them from its cache.
TEST_F(TransferEngine, ReadBackComesFromTheDisk) {
  constexpr std::size_t kSize = 6u << 20;
  std::string bytes(kSize, '\0');
  for (std::size_t k = 0; k < kSize; ++k) bytes[k] = static_cast<char>((k * 7u) ^ (k >> 10));
  write(src / "IMG_0001.CR3", bytes);
  for (const char* options : {"data=ordered", "data=journal"}) {
    // Declared before the volume and so destroyed after it: the volume must be unmounted before
    // its folder is deleted.
    TempDir folder;
    LoopVolume volume(folder.path(), options);
    if (!volume.ready()) GTEST_SKIP() << "no loop-mounted ext4 volume here (needs root)";
    Runner run;
    // Taken after mounting, so the reads of mkfs and mount do not count. The source lies outside
    // the volume, so reading it does not move this counter either.
    const std::uint64_t before = volume.bytes_read();
    ASSERT_TRUE(run.go(input(volume.path(), {(src / "IMG_0001.CR3").string()}))) << options << run.result.error();
    // At least the file's size, since reads of file system metadata may add to it. This has to
    // come before the content check below, whose own reads could raise the counter.
    EXPECT_GE(volume.bytes_read() - before, kSize) << options;
    EXPECT_EQ(read(volume.path() / "IMG_0001.CR3"), bytes) << options;
  }
}

// ---- resuming from a stored plan ----

class TransferResume : public TransferEngine {
 public:
  // Builds an equal request on each call, as a second run needs to be allowed to use the stored
  // plan; even the order of the sources counts.
  transfer::RunInput resumable() {
    fs::create_directories(tmp / "transfers");
    auto in = input(dst, {(src / "a.jpg").string(), (src / "b.jpg").string()});
    in.base = tmp / "transfers" / "run.json";
    in.resumable = true;
    return in;
  }
  // Named after the base path: run.json leads to run.plan.json.
  fs::path plan_file() { return tmp / "transfers" / "run.plan.json"; }
};

TEST_F(TransferResume, ReusesVerifiedCopiesAndCopiesTheRest) {
  write(src / "a.jpg", "a");
  write(src / "b.jpg", "b");
  {
    Runner first;
    // Cancels at the first "verified" event, when a.jpg is published and b.jpg is not. This leaves
    // a stored plan that is half done.
    first.hook = [](const Event& e) {
      if (e.phase == "verified") transfer::TRANSFER.store(2);
    };
    auto r = first.go(resumable());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "TRANSFER_CANCELLED");
    // Without this the second run would end as cancelled before its first event.
    transfer::TRANSFER.store(1);
  }
  ASSERT_TRUE(fs::exists(plan_file()));
  auto stored = read(plan_file());
  Runner second;
  ASSERT_TRUE(second.go(resumable())) << second.result.error();
  EXPECT_EQ(second.report.files_skipped, 1u);
  EXPECT_EQ(second.report.files_copied, 1u);
  ASSERT_EQ(second.report.reused_sources.size(), 1u);
  EXPECT_EQ(second.report.reused_sources[0], fs::canonical(src / "a.jpg").string());
  // The reused file is listed too: one skipped and one copied make two items.
  EXPECT_EQ(second.report.items.size(), 2u);
  // "copy" progress comes only when a file takes longer than the progress
  // interval (a loaded machine); the phases that must come are these.
  auto phases = second.phases();
  std::erase(phases, "copy");
  EXPECT_EQ(phases, (std::vector<std::string>{"prepare", "resume-verified", "verified"}));
  EXPECT_EQ(read(plan_file()), stored);  // never rewritten
  EXPECT_EQ(read(dst / "b.jpg"), "b");
}

TEST_F(TransferResume, TheSourceUnderASecondNameIsNeverTakenForItsCopy) {
  write(src / "a.jpg", "a");
  write(src / "b.jpg", "b");
  {
    Runner first;
    first.hook = [](const Event& e) {
      if (e.phase == "verified") transfer::TRANSFER.store(2);
    };
    ASSERT_FALSE(first.go(resumable()));
    transfer::TRANSFER.store(1);
  }
  // The copy is replaced by a hard link to its source: the same bytes, but
  // no copy at all.
  fs::remove(dst / "a.jpg");
  fs::create_hard_link(src / "a.jpg", dst / "a.jpg");
  Runner second;
  ASSERT_TRUE(second.go(resumable())) << second.result.error();
  EXPECT_TRUE(second.report.reused_sources.empty());
  // The mismatch concerns a.jpg alone, so it is entered in the report's errors while the run
  // succeeds and still copies b.jpg.
  ASSERT_EQ(second.report.errors.size(), 1u);
  EXPECT_NE(second.report.errors[0].find("RESUME_DESTINATION_MISMATCH"), std::string::npos) << second.report.errors[0];
  EXPECT_EQ(second.report.files_copied, 1u);
  EXPECT_EQ(read(dst / "b.jpg"), "b");
}

TEST_F(TransferResume, StoredPlanChecks) {
  // The change may edit files through the fixture or alter the second request. An error of "*"
  // accepts any text that does not start with RESUME_.
  struct Case {
    const char* name;
    std::function<void(TransferResume&, transfer::RunInput&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"other paths", [](auto&, auto& in) { std::swap(in.sources[0], in.sources[1]); }, "RESUME_REQUEST_MISMATCH"},
      {"other option", [](auto&, auto& in) { in.include_jpeg = true; }, "RESUME_REQUEST_MISMATCH"},
      {"edited source", [](auto& t, auto&) { write(t.src / "b.jpg", "bb"); }, "RESUME_SOURCE_CHANGED"},
      {"touched source", [](auto& t, auto&) { set_mtime(t.src / "b.jpg", 1000); }, "RESUME_SOURCE_CHANGED"},
      // Reported for that file alone: the rest is copied all the same.
      {"different copy", [](auto& t, auto&) { write(t.dst / "a.jpg", "other"); },
       "RESUME_DESTINATION_MISMATCH_NO_OVERWRITE"},
      {"not JSON", [](auto& t, auto&) { fs::remove(t.plan_file()); write(t.plan_file(), "{"); }, "*"},
  };
  for (const auto& c : cases) {
    // Starts each case afresh, because the plan and the copies of the case before would otherwise
    // be resumed. The sources are rewritten as well, since some cases change them.
    fs::remove_all(tmp / "transfers");
    fs::remove_all(dst);
    fs::create_directories(dst);
    write(src / "a.jpg", "a");
    write(src / "b.jpg", "b");
    {
      Runner first;
      first.hook = [](const Event& e) {
        if (e.phase == "verified") transfer::TRANSFER.store(2);
      };
      (void)first.go(resumable());
      transfer::TRANSFER.store(1);
    }
    auto in = resumable();
    // Has to fall between the two runs: after the first has stored its plan and before the second
    // compares it with the files and the request.
    c.change(*this, in);
    Runner again;
    auto r = again.go(in);
    if (c.error == "RESUME_DESTINATION_MISMATCH_NO_OVERWRITE") {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(again.report.errors.size(), 1u);
      EXPECT_EQ(again.report.errors[0], "File: a.jpg | Stage: resume-verify | Cause: " + c.error);
      EXPECT_EQ(read(dst / "a.jpg"), "other");  // never overwritten
      EXPECT_EQ(read(dst / "b.jpg"), "b");
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.error == "*")
      EXPECT_FALSE(r.error().starts_with("RESUME_")) << r.error();  // the reader's own text
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
    if (c.error == "RESUME_SOURCE_CHANGED") {
      ASSERT_TRUE(again.holders.current) << c.name;
      EXPECT_EQ(again.holders.current->filename(), "b.jpg") << c.name;  // the source, not the folder
    }
  }
}

TEST_F(TransferResume, ReusedCopyGetsTimeAndModeOfItsSource) {
  write(src / "a.jpg", "a");
  write(src / "b.jpg", "b");
  ::chmod((src / "a.jpg").c_str(), 0644);
  set_mtime(src / "a.jpg", 1'500'000'000);
  {
    Runner first;
    first.hook = [](const Event& e) {
      if (e.phase == "verified") transfer::TRANSFER.store(2);
    };
    (void)first.go(resumable());
    transfer::TRANSFER.store(1);
  }
  // As left by a run that died between publishing and carrying time and mode over.
  ::chmod((dst / "a.jpg").c_str(), 0600);
  // The bytes of the copy stay right while its mode and time are wrong: 0600 and 1000 against 0644
  // and 1'500'000'000 at the source. The skipped count below shows that the copy was reused, so
  // the corrected values do not come from copying it again.
  set_mtime(dst / "a.jpg", 1000);
  Runner again;
  ASSERT_TRUE(again.go(resumable())) << again.result.error();
  EXPECT_EQ(again.report.files_skipped, 1u);
  struct ::stat st {};
  ASSERT_EQ(::stat((dst / "a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
}

// ---- moves ----

TEST_F(TransferEngine, MoveRemovesVerifiedSourcesAndEmptiedFolders) {
  write(src / "Shoot/a.jpg", "a");
  write(src / "Shoot/Day 2/b.jpg", "b");
  write(src / "c.jpg", "c");
  Runner run;
  ASSERT_TRUE(run.go(input(dst, {(src / "Shoot").string(), (src / "c.jpg").string()}, true)))
      << run.result.error();
  EXPECT_EQ(run.report.files_moved, 3u);
  for (const auto& item : run.report.items) EXPECT_TRUE(item.moved);
  EXPECT_FALSE(fs::exists(src / "Shoot"));
  EXPECT_FALSE(fs::exists(src / "c.jpg"));
  EXPECT_EQ(read(dst / "Shoot/Day 2/b.jpg"), "b");
  // Only Shoot was requested as a folder, so there is one entry; "Day 2" inside it and the single
  // file c.jpg add none.
  ASSERT_EQ(run.report.folders.size(), 1u);
  EXPECT_EQ(run.report.folders[0].second, (fs::canonical(dst) / "Shoot").string());
  EXPECT_TRUE(run.report.phase_ms.contains("verify_move_batch"));
  EXPECT_TRUE(run.report.phase_ms.contains("remove_verified_sources"));
  auto p = run.phases();
  // Each of the three files has one event in the check of the batch and one in the removal that
  // follows it.
  EXPECT_EQ(std::count(p.begin(), p.end(), "verify-move"), 3);
  EXPECT_EQ(std::count(p.begin(), p.end(), "move"), 3);
}

TEST_F(TransferEngine, MoveKeepsSourcesThatChanged) {
  struct Case {
    const char* name;
    const char* when;  // phase of the event that triggers the change
    std::size_t at;    // how many such events first
    std::function<void(const fs::path&)> change;
    std::string error;
    std::string stage;
    std::vector<bool> moved;
    bool b_left;
  };
  // The cases fall on both sides of the batch check. After the second "verified" event both copies
  // are published and no source is gone, so a changed b.jpg keeps a.jpg as well: {false, false}.
  // At the first "move" event a.jpg is already removed, so a late change or a cancellation keeps
  // b.jpg alone: {true, false}.
  const Case cases[] = {
      {"content changed before the batch check", "verified", 2, [](const fs::path& s) { write(s / "b.jpg", "B"); },
       "SOURCE_CHANGED_OR_HASH_MISMATCH", "verify-complete-move-batch", {false, false}, true},
      {"touched after the batch check", "move", 1, [](const fs::path& s) { set_mtime(s / "b.jpg", 1000); },
       "TRANSFER_CHANGED_SOURCES_RETAINED", "remove-verified-source", {true, false}, true},
      {"cancelled during removal", "move", 1, [](const fs::path&) { transfer::TRANSFER.store(2); },
       "TRANSFER_CANCELLED", "remove-verified-source", {true, false}, true},
  };
  for (const auto& c : cases) {
    // The case that cancels leaves the global at 2, which would stop any run started after it.
    transfer::TRANSFER.store(1);
    fs::remove_all(dst);
    fs::create_directories(dst);
    write(src / "a.jpg", "a");
    write(src / "b.jpg", "b");
    Runner run;
    std::size_t seen = 0;
    run.hook = [&](const Event& e) {
      // The count rises on matching phases only, and the equality makes the change happen once.
      // With at = 2, the first "verified" event brings seen to 1 and nothing happens yet.
      if (e.phase == c.when && ++seen == c.at) c.change(src);
    };
    auto r = run.go(input(dst, {(src / "a.jpg").string(), (src / "b.jpg").string()}, true));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(run.holders.stage, c.stage) << c.name;
    ASSERT_EQ(run.report.items.size(), 2u);
    std::vector<bool> moved{run.report.items[0].moved, run.report.items[1].moved};
    EXPECT_EQ(moved, c.moved) << c.name;
    EXPECT_EQ(run.report.files_moved, static_cast<std::uint64_t>(std::count(moved.begin(), moved.end(), true)));
    EXPECT_EQ(fs::exists(src / "a.jpg"), !moved[0]) << c.name;
    EXPECT_EQ(fs::exists(src / "b.jpg"), c.b_left) << c.name;
  }
}

TEST_F(TransferEngine, MoveLeavesAFolderThatGainedAFile) {
  write(src / "Shoot/Sub/a.jpg", "a");
  Runner run;
  // new.txt arrives after planning, so no copy of it exists. Removing the folder must fail with
  // ENOTEMPTY, since deleting it with its contents would lose that file. The move of a.jpg, which
  // was verified, still stands.
  run.hook = [&](const Event& e) {
    if (e.phase == "verified") write(src / "Shoot/Sub/new.txt", "late");
  };
  auto r = run.go(input(dst, {(src / "Shoot").string()}, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::os_error(ENOTEMPTY));
  EXPECT_TRUE(run.report.items[0].moved);
  EXPECT_TRUE(fs::exists(src / "Shoot/Sub/new.txt"));
  EXPECT_EQ(run.holders.stage, "remove-verified-source");
}

TEST_F(TransferEngine, MoveOfAnEmptyFolder) {
  fs::create_directories(src / "Empty");
  Runner run;
  ASSERT_TRUE(run.go(input(dst, {(src / "Empty").string()}, true))) << run.result.error();
  // A folder without files yields no items, yet it is created at the destination and removed from
  // the source.
  EXPECT_TRUE(run.report.items.empty());
  EXPECT_FALSE(fs::exists(src / "Empty"));
  EXPECT_TRUE(fs::is_directory(dst / "Empty"));
}

}  // namespace

// Files are copied several at a time: a file whose copy fails while the
// files around it copy well still ends the run at that file, with the files
// before it published in order and nothing of the files after it.
TEST_F(TransferEngine, CopyFailureAmongFilesCopiedAtOnce) {
  std::vector<std::string> sources;
  for (int k = 0; k < 12; ++k) {
    const std::string name = "IMG_" + std::to_string(1000 + k) + ".jpg";
    // The sixth is too large for the file-size limit set below.
    write(src / name, std::string(k == 5 ? 600'000 : 300'000 + k, static_cast<char>('a' + k)));
    sources.push_back((src / name).string());
  }
  struct ::rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG and the engine can report it.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct ::rlimit limit = before;
  // Lies between the largest ordinary file, 300'011 bytes, and the sixth with 600'000, so a single
  // copy fails. The sources have to be written before the limit applies. Just the soft limit is
  // lowered, so the old value can be put back without privileges.
  limit.rlim_cur = 400'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Runner run;
  // The limit holds for the whole process, so it and the signal handler are restored right after
  // the run, before a failing assertion could leave the test early.
  auto r = run.go(input(dst, sources));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::os_error(EFBIG) + " writing \"IMG_1005.jpg\"");
  EXPECT_EQ(run.holders.stage, "write-destination-temp");
  EXPECT_EQ(run.holders.current, src / "IMG_1005.jpg");
  ASSERT_EQ(run.report.items.size(), 5u);
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const fs::path copy = dst / fs::path(sources[k]).filename();
    if (k < 5) {
      EXPECT_EQ(run.report.items[k].source, sources[k]);
      EXPECT_EQ(read(copy), read(sources[k]));
    } else {
      EXPECT_FALSE(fs::exists(copy)) << copy;
    }
  }
  EXPECT_TRUE(leftovers(dst).empty());
}

// A run cancelled while files are being copied, checked and published on
// the run's threads: whatever it finished is a prefix of the plan, each
// byte-identical, and nothing else is left in the destination (no file
// after the prefix, no temporary file), however far the run had come.
TEST_F(TransferEngine, CancelWhileCopyingAtOnceLeavesAPrefix) {
  std::vector<std::string> sources;
  for (int k = 0; k < 40; ++k) {
    const std::string name = "IMG_" + std::to_string(2000 + k) + ".jpg";
    // Lengths run from 200'000 to 238'883 in steps of 997, so files that share a letter still
    // differ.
    write(src / name, std::string(200'000 + 997 * k, static_cast<char>('A' + k % 26)));
    sources.push_back((src / name).string());
  }
  struct Case {
    const char* name;
    const char* phase;  // the event at which the run is cancelled; none: by another thread
    int count;
  } cases[] = {
      {"at the first published file", "verified", 1},
      {"in the second batch", "verified", 17},
      {"while copying", nullptr, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(dst);
    fs::create_directories(dst);
    auto in = input(dst, sources);
    in.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    Runner run;
    int seen = 0;
    run.hook = [&](const Event& e) {
      if (c.phase != nullptr && e.phase == c.phase && ++seen == c.count) in.cancel_flag->store(true);
    };
    // Declared after the input and the Runner, so if an assertion leaves the loop early, the
    // thread is stopped and joined before they are destroyed.
    std::jthread canceller;
    if (c.phase == nullptr)
      canceller = std::jthread([&, flag = in.cancel_flag](std::stop_token stop) {
        // As soon as the first temporary file shows up.
        while (!stop.stop_requested() && leftovers(dst).empty()) std::this_thread::yield();
        flag->store(true);
      });
    auto r = run.go(in);
    // Assigning an empty jthread asks the old one to stop and joins it. After this nothing scans
    // dst any more, neither during the checks below nor when the next case deletes the folder.
    canceller = {};
    // A cancellation tied to an event must end the run with an error. The thread may set the flag
    // too late to be noticed, so in that case success is accepted as well and the number of
    // finished files is left open.
    if (c.phase != nullptr) {
      ASSERT_FALSE(r) << c.name;
    }
    if (!r) {
      EXPECT_EQ(r.error(), "TRANSFER_CANCELLED") << c.name;
    }
    const std::size_t done = run.report.items.size();
    if (c.phase != nullptr) {
      // The flag has to take effect before the next file is published: cancelling at the 17th
      // "verified" event leaves exactly 17 items, indexes 0 to 16, even if later files were
      // already copied under temporary names.
      EXPECT_EQ(done, static_cast<std::size_t>(c.count)) << c.name;
    }
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const fs::path copy = dst / fs::path(sources[k]).filename();
      if (k < done) {
        EXPECT_EQ(run.report.items[k].source, sources[k]) << c.name;
        EXPECT_EQ(read(copy), read(sources[k])) << c.name << " " << copy;
      } else {
        EXPECT_FALSE(fs::exists(copy)) << c.name << " " << copy;
      }
    }
    EXPECT_TRUE(leftovers(dst).empty()) << c.name;
  }
}
