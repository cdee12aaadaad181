/*
 * Runs the temporary-file, publishing and private-create helpers against real folders, then judges
 * them by what is left on disk: names, contents, modes and error texts. Many tests open an inner
 * block so that a handle's destructor runs at its end, and the checks after the block show what
 * the destructor removed or left alone. Folder listings are compared as whole lists, so a stray
 * temporary fails a test just as a missing file does.
 */
#include "base/publish.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write;

using testing_support::mode_of;
using testing_support::names;
using testing_support::slurp;

// Sets the process umask for the object's lifetime and then puts back the previous one, which
// umask returns when it installs the new value. With mask 0 a new file gets exactly the mode its
// creator asked for, so a result of 0600 cannot be owed to the mask. The mask belongs to the whole
// process, so these objects must nest.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

// A temporary file in `dir` holding `content`.
base::TempFile temp_with(const fs::path& dir, const std::string& content) {
  auto t = base::TempFile::create(dir, ".kavro-test-");
  EXPECT_TRUE(t.has_value());
  EXPECT_EQ(::write(t->fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // `*t` names a value inside the expected, which a return statement does not move by itself;
  // std::move hands the open file over to the caller.
  return std::move(*t);
}

TEST(Publish, NulPathTexts) {
  EXPECT_EQ(base::nul_position_text(7), "nul byte found in provided data at position: 7");
  // The length 8 keeps the bytes after the NUL; from the literal alone the string would end at
  // "/tmp/a". Positions count from 0: "/tmp/a" fills 0 to 5, so the NUL is at 6.
  EXPECT_EQ(base::system_path(std::string("/tmp/a\0b", 8)).error(),
            "nul byte found in provided data at position: 6");
  EXPECT_TRUE(base::system_path("/tmp/ab"));
}

TEST(Publish, TempFilesAreOwnerOnlyAndRemovedOnlyWhenStillTheirs) {
  TempDir d;
  {
    Umask open_mask(0);
    auto t = base::TempFile::create(d.path(), ".kavro-jpeg-", ".jpg");
    ASSERT_TRUE(t);
    const std::string name = t->path().filename().string();
    // Twelve characters of prefix, six generated ones and four of suffix make 22.
    EXPECT_EQ(name.size(), std::string(".kavro-jpeg-").size() + 6 + 4);
    EXPECT_TRUE(name.starts_with(".kavro-jpeg-") && name.ends_with(".jpg"));
    EXPECT_EQ(mode_of(t->path()), 0600u);
  }
  EXPECT_TRUE(names(d.path()).empty());

  // a name taken by another file meanwhile is left alone
  fs::path stolen;
  {
    auto t = base::TempFile::create(d.path(), ".kavro-test-").value();
    stolen = t.path();
    // While the handle keeps the removed file open, its inode cannot be given to the new file, so
    // the two can be told apart although they share a path.
    fs::remove(stolen);
    write(stolen, "someone else's");
  }
  EXPECT_EQ(slurp(stolen), "someone else's");
  EXPECT_FALSE(base::TempFile::create(d / "missing", "x").has_value());
}

TEST(Publish, OwnedOutputRemovesOnlyItsOwnUnkeptFile) {
  TempDir d;
  // What happens to the name while the handle lives. Only Nothing leaves the handle's own unkept
  // file there, so only that round must end with the name gone.
  enum class Then { Nothing, Keep, Replace, Symlink };
  for (Then then : {Then::Nothing, Then::Keep, Then::Replace, Then::Symlink}) {
    const fs::path p = d / "out";
    fs::remove(p);
    // Written again each round, because Replace renames "other" away and Symlink needs it as a
    // target.
    write(d / "other", "other");
    {
      int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      base::OwnedOutput out(p, fd);
      if (then == Then::Keep) out.keep();
      if (then == Then::Replace) fs::rename(d / "other", p);
      if (then == Then::Symlink) {
        fs::remove(p);
        fs::create_symlink(d / "other", p);
      }
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), then != Then::Nothing) << static_cast<int>(then);
    // After Replace the text has moved to "out" with the rename. In the Symlink round, finding it
    // still under "other" shows that nothing was removed through the link.
    EXPECT_EQ(slurp(d / (then == Then::Replace ? "out" : "other")), "other");
  }
}

TEST(Publish, StaleTemporariesGoUnlessALiveHolderLocksThem) {
  TempDir d;
  auto live = base::TempFile::create(d.path(), ".kavro-test-").value();
  // "DEAD01" has six characters after the prefix, like a generated name, and nobody holds the
  // file. "longer-name" has eleven, so it must survive although the prefix matches.
  write(d / ".kavro-test-DEAD01", "left by a run that died");
  write(d / ".kavro-test-longer-name", "not a temporary name");
  base::remove_stale_temporaries(d.path(), ".kavro-test-");
  std::vector<std::string> kept{live.path().filename().string(), ".kavro-test-longer-name"};
  // The generated suffix may sort before or after "longer-name", so the expected list is sorted to
  // match the listing.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(d.path()), kept);
}

TEST(Publish, TracesAppearOnlyLockedAndDeadOnesAreTakenOver) {
  TempDir d;
  std::vector<std::string> cleared;
  // Joins a dead trace's name and its first note into one string: "run.made" with the note "/p/a"
  // is recorded as "run:/p/a", the ending being cut off before the call.
  const auto clear = [&](const std::string& name, const std::vector<std::string>& notes) {
    cleared.push_back(name + ":" + (notes.empty() ? "" : notes.front()));
  };
  {
    auto live = base::LiveTrace::open(d / "run.made").value();
    ASSERT_TRUE(live.note("/p/a"));
    // Only its own name is left of its making, and the name is held.
    EXPECT_EQ(names(d.path()), std::vector<std::string>{"run.made"});
    EXPECT_FALSE(base::LiveTrace::open(d / "run.made"));
    base::clear_dead_traces(d.path(), ".made", clear);
    EXPECT_TRUE(cleared.empty());
    // Keeping leaves the file in place when the block ends while the hold on it is given up, which
    // is the state a killed run leaves behind.
    live.keep();  // the run dies
  }
  // A making that died before its trace was named leaves a hidden file.
  write(d / (std::string(base::kTracePrefix) + "DEAD01"), "");
  base::clear_dead_traces(d.path(), ".made", clear);
  // One entry only: the hidden file is removed too, but without a call to the callback.
  EXPECT_EQ(cleared, std::vector<std::string>{"run:/p/a"});
  EXPECT_TRUE(names(d.path()).empty());
}

// The steps a publish took, as the caller's hooks saw them.
struct Seen {
  int no_exclusive_rename = 0;
  int named = 0;
};

TEST(Publish, EachWayTellsTheCallerAndHoldsTheFile) {
  // rename answer (0: the real exclusive rename), cancelled once named
  struct Case {
    int rename_errno;
    bool cancel_after_link;
    bool published;
    int no_exclusive_rename;
    int named;
  };
  // EINVAL and ENOSYS are what renameat2 answers when the file system or the kernel lacks the
  // exclusive rename. Both send the publish down another way, which reports the lack once and the
  // naming once; the direct rename reports neither.
  const Case cases[] = {
      {0, false, true, 0, 0},
      {EINVAL, false, true, 1, 1},
      {ENOSYS, true, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rename_errno);
    TempDir d;
    Seen seen;
    int asked = 0;
    // The first question is answered false (asked becomes 1) and the second true (asked becomes
    // 2). In rows without cancelling, && stops early and nothing is counted.
    base::PublishSteps steps{
        .cancelled = [&] { return c.cancel_after_link && ++asked > 1; },  // after the link
        .cancelled_text = "CANCELLED",
        .no_exclusive_rename = [&] { ++seen.no_exclusive_rename; },
        .named = [&] { ++seen.named; },
        .before_claim = {},
    };
    if (c.rename_errno != 0) steps.rename = [e = c.rename_errno](const fs::path&, const fs::path&) { return e; };
    {
      auto out = base::publish(temp_with(d.path(), "bytes"), d / "IMG.CR2", steps);
      ASSERT_EQ(out.has_value(), c.published);
      EXPECT_EQ(seen.no_exclusive_rename, c.no_exclusive_rename);
      EXPECT_EQ(seen.named, c.named);
      if (out) {
        EXPECT_EQ(names(d.path()), std::vector<std::string>{"IMG.CR2"});
        // the handle is the published file's
        struct stat held {}, named {};
        ASSERT_EQ(::fstat(out->fd(), &held), 0);
        ASSERT_EQ(::lstat((d / "IMG.CR2").c_str(), &named), 0);
        // Equal inode numbers are enough here, since both files lie in one folder and so on one
        // file system.
        EXPECT_EQ(held.st_ino, named.st_ino);
      } else {
        EXPECT_EQ(out.error(), "CANCELLED");
      }
    }
    // released unkept, the published file goes again; the temporary name never stays
    EXPECT_TRUE(names(d.path()).empty());
  }
}

TEST(Publish, NoReplaceNeverReplaces) {
  TempDir d;
  write(d / "a", "new");
  write(d / "b", "earlier");
  EXPECT_EQ(base::publish_noreplace(d / "a", d / "b"), EEXIST);
  EXPECT_EQ(slurp(d / "a"), "new");
  EXPECT_EQ(slurp(d / "b"), "earlier");
  // Starts at a value the call must not report, so Renamed can only have been written by the call
  // itself.
  base::PublishWay way = base::PublishWay::Claimed;
  EXPECT_EQ(base::publish_noreplace(d / "a", d / "c", &way), 0);
  EXPECT_EQ(way, base::PublishWay::Renamed);
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(slurp(d / "c"), "new");
}

TEST(Publish, PrivateCreateMakesNewOwnerOnlyFiles) {
  TempDir d;
  Umask open_mask(0);
  ASSERT_TRUE(base::private_create(d / "X.request.json", "[1]"));
  EXPECT_EQ(slurp(d / "X.request.json"), "[1]");
  EXPECT_EQ(mode_of(d / "X.request.json"), 0600u);
  EXPECT_EQ(base::private_create(d / "X.request.json", "[2]").error(), "File exists (os error 17)");
  EXPECT_EQ(slurp(d / "X.request.json"), "[1]");
  // a symbolic link in its place is refused, dangling or not; its target is untouched
  write(d / "target", "kept");
  fs::create_symlink(d / "target", d / "Y.request.json");
  // A creating open without O_EXCL would follow this dangling link and make "nowhere", which is
  // why its absence is checked below.
  fs::create_symlink(d / "nowhere", d / "Z.request.json");
  EXPECT_EQ(base::private_create(d / "Y.request.json", "x").error(), "File exists (os error 17)");
  EXPECT_EQ(base::private_create(d / "Z.request.json", "x").error(), "File exists (os error 17)");
  EXPECT_EQ(slurp(d / "target"), "kept");
  EXPECT_FALSE(fs::exists(d / "nowhere"));
  EXPECT_EQ(base::private_create(d / "missing/X.json", "x").error(), "No such file or directory (os error 2)");
}

}  // namespace
