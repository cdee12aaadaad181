// Apply in both directions, publish, backups and restore, through real
// ExifTool and stand-ins for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/fs_copy.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "library/store.hpp"
#include "support/harness.hpp"
#include "sync/xmp.hpp"
#include "sync/xmp_internal.hpp"
#include "sync/xmp_suite.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace ts = testing_support;
using base::Json;

namespace {

using namespace xmp_suite;

TEST(XmpApply, SidecarWriteAndRead) {
  Shoot s;
  auto photo = s.raw("D.CR2");
  s.mark(photo, 4, "red", 1);
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  // A new sidecar: made from the empty packet, no backup.
  auto w = xmp::apply(s.catalog, kScript, *r, "write");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->state, "synced");
  EXPECT_EQ(w->rating, 4);
  EXPECT_EQ(w->raw_label, "Red");
  EXPECT_FALSE(w->backup);
  EXPECT_EQ(w->fingerprint, base::sha256_file(s.at("D.xmp")).value());
  // What a new file in the folder gets: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(s.at("D.xmp")).permissions() & fs::perms::all), 0666 & ~mask);
  EXPECT_TRUE(s.backups(s.at("")).empty());

  // An existing sidecar written by another program: every other byte stays.
  const std::string theirs = "<?xml version=\"1.0\"?>\n<!-- theirs -->\n" +
                             sidecar(" xmp:Rating = '1'\n   xmp:Label=\"Approved\" xmlns:o=\"http://o/\" o:x=\"y\"");
  ts::write(s.at("D.xmp"), theirs);
  ::chmod(s.at("D.xmp").c_str(), 0640);
  r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, "external");  // the file moved since the write
  // Import: the custom word becomes "none" in the catalogue, the pick stays.
  auto in = xmp::apply(s.catalog, kScript, *r, "read");
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(in->state, "synced");
  EXPECT_EQ(in->local, (store::Mark{photo.native(), 1, "none", 1}));
  // A rating change keeps the custom word while the catalogue label is unchanged.
  s.mark(photo, 5, "none", 1);
  r = s.inspect(photo);
  EXPECT_EQ(r->state, "local");
  w = xmp::apply(s.catalog, kScript, *r, "write");
  ASSERT_TRUE(w.has_value()) << w.error();
  std::string expected = theirs;
  expected.replace(expected.find("xmp:Rating = '1'"), 16, "xmp:Rating=\"5\"");
  EXPECT_EQ(ts::bytes_of(s.at("D.xmp")), expected);
  EXPECT_TRUE(w->backup);
  EXPECT_EQ(fs::status(s.at("D.xmp")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto saved = s.backups(s.at(""));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(ts::bytes_of(saved[0]), theirs);
  const std::string name = saved[0].filename().native();
  EXPECT_TRUE(name.starts_with("D.xmp-") && name.ends_with(".bak") && base::is_uuid(name.substr(6, 36))) << name;
  // Once the user sets red, the write puts "Red".
  s.mark(photo, 5, "red", 1);
  w = xmp::apply(s.catalog, kScript, *s.inspect(photo), "write");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->raw_label, "Red");
  EXPECT_EQ(s.backups(s.at("")).size(), 2u);
  for (auto& e : fs::directory_iterator(s.at("")))
    EXPECT_FALSE(e.path().filename().native().starts_with(".kavro-stage-")) << e.path();
}

TEST(XmpApply, Refusals) {
  Shoot s;
  auto photo = s.raw("E.NEF");
  ts::write(s.at("E.xmp"), sidecar(" xmp:Rating=\"-1\""));
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(xmp::apply(s.catalog, kScript, *r, "read").error(), "NEGATIVE_RATING_NOT_PICK");
  EXPECT_EQ(xmp::apply(s.catalog, kScript, *r, "Write").error(), "INVALID_DIRECTION");
  // The file edited elsewhere after the review.
  ts::write(s.at("E.xmp"), sidecar(" xmp:Rating=\"2\""));
  EXPECT_EQ(xmp::apply(s.catalog, kScript, *r, "write").error(), "EXTERNAL_CHANGE_RETRY");
  // The catalogue changed after the review.
  r = s.inspect(photo);
  s.mark(photo, 1, "none");
  EXPECT_EQ(xmp::apply(s.catalog, kScript, *r, "write").error(), "EXTERNAL_CHANGE_RETRY");
  EXPECT_EQ(ts::bytes_of(s.at("E.xmp")), sidecar(" xmp:Rating=\"2\""));
  // A backup folder that is a link to a folder.
  r = s.inspect(photo);
  fs::create_directory(s.dir / "other");
  fs::create_directory_symlink(s.dir / "other", s.at(".kavro-backups"));
  EXPECT_EQ(xmp::apply(s.catalog, kScript, *r, "write").error(), "SYMLINK_NOT_SUPPORTED");
  EXPECT_EQ(ts::bytes_of(s.at("E.xmp")), sidecar(" xmp:Rating=\"2\""));
  EXPECT_TRUE(fs::is_empty(s.dir / "other"));
  // Restore without a backup.
  EXPECT_EQ(xmp::restore(s.catalog, kScript, *r).error(), "Query returned no rows");
}

TEST(XmpApply, RestoreTwice) {
  Shoot s;
  auto photo = s.raw("F.RAF");
  const std::string original = sidecar(" xmp:Rating=\"1\"");
  ts::write(s.at("F.xmp"), original);
  s.mark(photo, 3, "blue");
  auto w = xmp::apply(s.catalog, kScript, *s.inspect(photo), "write");
  ASSERT_TRUE(w.has_value()) << w.error();
  const std::string written = ts::bytes_of(s.at("F.xmp"));
  auto back = xmp::restore(s.catalog, kScript, *w);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(ts::bytes_of(s.at("F.xmp")), original);
  EXPECT_EQ(back->state, "external");  // the baseline is the write's
  auto again = xmp::restore(s.catalog, kScript, *back);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(ts::bytes_of(s.at("F.xmp")), written);
  EXPECT_EQ(s.backups(s.at("")).size(), 3u);
  // Edited elsewhere since the newest replacement.
  ts::write(s.at("F.xmp"), sidecar(" xmp:Rating=\"2\""));
  EXPECT_EQ(xmp::restore(s.catalog, kScript, *s.inspect(photo)).error(), "RECOVERY_CONFLICT");
  EXPECT_EQ(xmp::restore(s.catalog, kScript, *again).error(), "EXTERNAL_CHANGE_RETRY");
}

TEST(XmpApply, EmbeddedThroughCommands) {
  ts::Harness h;
  ts::TempDir photos;
  for (const char* name : {"G.jpg", "H.tif", "I.dng"}) {
    SCOPED_TRACE(name);
    const fs::path photo = photos / name;
    make_embedded(photo);
    const std::string before = ts::bytes_of(photo);
    ASSERT_TRUE(h.call("save_marks", {{"marks", Json::array({{{"path", photo.native()}, {"rating", 4}, {"label", "purple"}, {"pick", 0}}})}}).ok);
    auto reply = h.call("metadata_inspect", {{"path", photo.native()}});
    ASSERT_TRUE(reply.ok) << reply.json;
    Json row = ts::Harness::value(reply);
    EXPECT_EQ(row["kind"], "embedded");
    EXPECT_EQ(row["state"], "conflict");
    EXPECT_EQ(row["target"], fs::canonical(photo).native());
    // Without consent nothing runs.
    auto refused = h.call("metadata_apply", {{"row", row}, {"direction", "write"}, {"allowEmbedded", false}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(ts::Harness::value(refused), "EMBEDDED_CONSENT_REQUIRED");
    auto written = h.call("metadata_apply", {{"row", row}, {"direction", "write"}, {"allowEmbedded", true}});
    ASSERT_TRUE(written.ok) << written.json;
    Json after = ts::Harness::value(written);
    EXPECT_EQ(after["state"], "synced");
    EXPECT_EQ(after["rating"], 4);
    EXPECT_EQ(after["rawLabel"], "Purple");
    EXPECT_EQ(after["backup"], true);
    auto saved = fs::directory_iterator(photos.path() / ".kavro-backups");
    std::size_t matching = 0;
    for (auto& e : saved)
      if (e.path().filename().native().starts_with(std::string(name) + "-") && ts::bytes_of(e.path()) == before) ++matching;
    EXPECT_EQ(matching, 1u);
    // Importing what the file says works the other way round.
    ASSERT_TRUE(h.call("save_marks", {{"marks", Json::array({{{"path", photo.native()}, {"rating", 1}, {"label", "none"}, {"pick", 0}}})}}).ok);
    Json local = ts::Harness::value(h.call("metadata_inspect", {{"path", photo.native()}}));
    EXPECT_EQ(local["state"], "local");
    auto read = h.call("metadata_apply", {{"row", local}, {"direction", "read"}, {"allowEmbedded", false}});
    ASSERT_TRUE(read.ok) << read.json;
    EXPECT_EQ(ts::Harness::value(read)["local"]["rating"], 4);
    EXPECT_EQ(ts::Harness::value(read)["local"]["label"], "purple");
    // Restore puts the original photo back.
    auto restored = h.call("metadata_restore", {{"row", ts::Harness::value(read)}, {"direction", "write"}});
    ASSERT_TRUE(restored.ok) << restored.json;
    EXPECT_EQ(ts::bytes_of(photo), before);
    EXPECT_EQ(ts::Harness::value(restored)["rating"], 0);
  }
  auto bad = h.call("metadata_restore", {{"row", Json::object()}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("missing field `path`"), std::string::npos) << bad.json;
}

// A batch of embedded writes runs through one ExifTool: a wrapper put in
// place of the script counts its starts.
TEST(XmpApply, BatchThroughOneTool) {
  Shoot s;
  const fs::path wrapper = s.dir / "exiftool-wrapper";
  ts::write(wrapper, "open(my $c, '>>', \"$0.starts\"); print $c \"x\\n\"; close $c;\nexec '/usr/bin/perl', '" +
                         kScript.native() + "', @ARGV;\n");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const fs::path photo = s.at("B" + std::to_string(i) + ".jpg");
    make_embedded(photo);
    s.mark(photo, static_cast<std::uint8_t>(i % 6), i % 2 ? "red" : "none");
    auto r = xmp::inspect(s.catalog, wrapper, photo.native());
    ASSERT_TRUE(r.has_value()) << r.error();
    auto w = xmp::apply(s.catalog, wrapper, *r, "write");
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(w->state, "synced");
    EXPECT_EQ(w->rating, i % 6);
  }
  EXPECT_EQ(starts(wrapper), 1);
}

// A photo whose XMP repeats a property with different values is refused
// at inspection, as a sidecar is (equal repeats are written: the table of
// XmpReaders). A write the tool declines, leaving the file unchanged with a
// warning, fails: nothing is written, and the warning, naming the photo
// rather than the staged copy, says why.
TEST(XmpApply, RefusalCarriesTheWarning) {
  Shoot s;
  const fs::path photo = s.at("W.jpg");
  make_embedded(photo);
  const fs::path packet = s.dir / "dup.xmp";
  ts::write(packet, sidecar("").replace(sidecar("").find("/>"), 2, "><xmp:Rating>1</xmp:Rating><xmp:Rating>2</xmp:Rating></rdf:Description>"));
  ASSERT_TRUE(xmp::run(kScript, {"-overwrite_original", "-XMP<=" + packet.native(), photo.native()}).has_value());
  const std::string before = ts::bytes_of(photo);
  s.mark(photo, 4, "red");
  EXPECT_EQ(s.inspect(photo).error(), "XMP_DUPLICATE_CONFLICT");

  const fs::path tool = s.dir / "tool";
  ts::write(tool, protocol_tool(R"PERL(
    if (grep { $_ eq '-o' } @rest) {
      print STDERR "Warning: [Minor] Cannot write this XMP - $rest[-1]\n";
    } else {
      print '[{"FileType":"JPEG","Rating":1}]', "\n";
    }
)PERL"));
  auto r = xmp::inspect(s.catalog, tool, photo.native());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = xmp::apply(s.catalog, tool, *r, "write");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().starts_with("XMP_VERIFY_FAILED: ")) << w.error();
  EXPECT_NE(w.error().find("Cannot write this XMP"), std::string::npos) << w.error();
  EXPECT_NE(w.error().find(fs::canonical(photo).native()), std::string::npos) << w.error();
  EXPECT_EQ(w.error().find(".kavro-stage-"), std::string::npos) << w.error();
  EXPECT_EQ(ts::bytes_of(photo), before);
  EXPECT_TRUE(s.backups(s.at("")).empty());
  EXPECT_FALSE(fs::exists(s.at(".kavro-backups")));  // nor the folder a backup would have needed
}

// The tool merges a photo's repeated XMP properties by keeping the first of
// each: with the rating repeated alike it may, but a repeat of another
// property that differs is refused and the photo left as it was.
TEST(XmpApply, DifferingRepeatsAreNeverMerged) {
  Shoot s;
  const fs::path photo = s.at("R.jpg");
  make_embedded(photo);
  const fs::path packet = s.dir / "repeats.xmp";
  std::string text = sidecar(" xmp:Rating=\"1\" xmp:CreatorTool=\"Alpha\"");
  text.insert(text.find(" </rdf:RDF>"), "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(xmp::kXmpNs) +
                                            "\" xmp:Rating=\"1\" xmp:CreatorTool=\"Beta\"/>\n");
  ts::write(packet, text);
  ASSERT_TRUE(xmp::run(kScript, {"-overwrite_original", "-XMP<=" + packet.native(), photo.native()}).has_value());
  const std::string before = ts::bytes_of(photo);
  s.mark(photo, 4, "red");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = xmp::apply(s.catalog, kScript, *r, "write");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "XMP_DUPLICATE_CONFLICT");
  EXPECT_EQ(ts::bytes_of(photo), before);
  EXPECT_TRUE(s.backups(s.at("")).empty());
}

// XMP spread over two segments of a JPEG, or over the main and the extended
// packet: a property they give different values is a repeat that differs,
// as inside one packet. A differing rating is refused at inspection (exiv2
// and the viewers on it read the first packet, ExifTool the last); another
// differing property at the write (the rewrite merges them and keeps one),
// leaving the photo as it was. Repeats given alike are written.
TEST(XmpApply, RepeatsAcrossSegmentsAndExtendedPacket) {
  const std::string note = " xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" xmpNote:HasExtendedXMP=\"0123456789ABCDEF0123456789ABCDEF\"";
  const auto body = [](const std::string& attrs) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + std::string(xmp::kRdfNs) +
           "\"><rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(xmp::kXmpNs) + "\"" + attrs +
           "/></rdf:RDF></x:xmpmeta>";
  };
  const auto segment = [](const std::string& payload) {
    const std::size_t n = payload.size() + 2;
    return std::string("\xFF\xE1") + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + payload;
  };
  const auto main = [&](const std::string& attrs) { return segment(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + body(attrs)); };
  const auto extended = [&](const std::string& attrs) {
    const std::string text = body(attrs);
    std::string head = std::string("http://ns.adobe.com/xmp/extension/") + '\0' + "0123456789ABCDEF0123456789ABCDEF";
    for (std::uint32_t v : {static_cast<std::uint32_t>(text.size()), 0u})
      for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((v >> shift) & 0xFF));
    return segment(head + text);
  };
  const struct {
    const char* name;
    std::string segments;
    const char* inspected;  // the inspection's error, or "" for a row
    const char* written;    // the write's error, or "" for a write
  } cases[] = {
      {"two segments, ratings differ", main(" xmp:Rating=\"1\"") + main(" xmp:Rating=\"5\""), "XMP_DUPLICATE_CONFLICT", ""},
      {"extended packet, rating differs", main(" xmp:Rating=\"1\"" + note) + extended(" xmp:Rating=\"5\""),
       "XMP_DUPLICATE_CONFLICT", ""},
      {"two segments, another property differs",
       main(" xmp:Rating=\"1\" xmp:CreatorTool=\"Tool A\"") + main(" xmp:Rating=\"1\" xmp:CreatorTool=\"Tool B\""), "",
       "XMP_DUPLICATE_CONFLICT"},
      {"extended packet, given alike", main(" xmp:Rating=\"1\" xmp:CreatorTool=\"Tool A\"" + note) +
                                           extended(" xmp:Rating=\"1\" xmp:CreatorTool=\"Tool A\""), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot s;
    const fs::path photo = s.at("G.jpg");
    make_embedded(photo);
    std::string bytes = ts::bytes_of(photo);
    bytes.insert(2, c.segments);  // after the start-of-image marker
    ts::write(photo, bytes);
    s.mark(photo, 4, "red");
    auto r = s.inspect(photo);
    if (*c.inspected) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.inspected);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rating, 1);
    auto w = xmp::apply(s.catalog, kScript, *r, "write");
    if (*c.written) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error(), c.written);
      EXPECT_EQ(ts::bytes_of(photo), bytes);
    } else {
      ASSERT_TRUE(w.has_value()) << w.error();
      EXPECT_EQ(w->rating, 4);
      EXPECT_EQ(w->state, "synced");
    }
  }
}

// A change during the write, to the staged copy while it is read back or to
// the photo itself while the copy is rewritten (even one that keeps its size
// and puts its modification time back), publishes nothing and leaves no
// backup behind: what was verified or backed up is no longer what would be
// replaced. So does a photo another program holds open for writing when it
// would be replaced: it may change at any moment.
TEST(XmpApply, ChangesDuringTheWrite) {
  struct Case {
    const char* name;
    const char* on_write;  // perl run by the tool after its write
    const char* on_read;   // perl run by the tool before it answers a read
    std::string photo_after;
    int flipped_from_end = 0;  // the byte of the photo changed in place, counted from its end
    bool held_for_writing = false;
  };
  const std::vector<Case> cases = {
      {"staged copy changes while read back", "", "append($rest[-1], 'z') if $rest[-1] =~ /kavro-stage/;", ""},
      {"photo changes while the copy is rewritten", "select(undef, undef, undef, 0.3); append($::photo, 'e');", "",
       "e"},
      {"one byte rewritten in place, modification time put back", R"PERL(
      system('touch', '-r', $::photo, "$0.times") == 0 or die;
      open(my $f, '+<', $::photo) or die; binmode $f;
      seek($f, -3, 2); read($f, my $b, 1); seek($f, -3, 2); print $f chr(ord($b) ^ 1); close $f;
      system('touch', '-m', '-r', "$0.times", $::photo) == 0 or die;
)PERL",
       "", "", 3},
      {"photo held open for writing by another program", "", "", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot s;
    const fs::path photo = s.at("V.jpg");
    make_embedded(photo);
    const std::string before = ts::bytes_of(photo);
    s.mark(photo, 4, "red");
    base::UniqueFd holder;
    if (c.held_for_writing) {
      // Whether the volume gives read leases at all: without them the photo
      // is read in full, and an unchanged one is written.
      base::UniqueFd probe(::open(photo.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(probe);
      if (::fcntl(probe.get(), F_SETLEASE, F_RDLCK) != 0) {
        std::printf("[ SKIPPED  ] %s: no read leases here (%s)\n", c.name, std::strerror(errno));
        continue;
      }
      ::fcntl(probe.get(), F_SETLEASE, F_UNLCK);
      holder = base::UniqueFd(::open(photo.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(holder);
    }
    const fs::path tool = s.dir / "tool";
    ts::write(tool, protocol_tool(std::string(R"PERL(
    use File::Copy;
    sub append { open(my $f, '>>', $_[0]); print $f $_[1]; close $f; }
    $::photo = ')PERL") + photo.native() + R"PERL(';
    my ($o) = grep { $rest[$_] eq '-o' } 0 .. $#rest;
    if (defined $o) {
      for (@rest) { $::rating = $1 if /^-XMP-xmp:Rating=(.*)$/; $::label = $1 if /^-XMP-xmp:Label=(.*)$/; }
      (my $out = $rest[$o + 1]) =~ s{^%d}{$rest[-1] =~ m{^(.*/)} ? $1 : ''}e;
      copy($rest[-1], $out) or die;
      append($out, 'w');
      )PERL" + c.on_write + R"PERL(
    } else {
      )PERL" + c.on_read + R"PERL(
      print '[{"FileType":"JPEG","Rating":', ($::rating // 1), ',"Label":"', ($::label // ''), '"}]', "\n";
    }
)PERL"));
    auto r = xmp::inspect(s.catalog, tool, photo.native());
    ASSERT_TRUE(r.has_value()) << r.error();
    auto w = xmp::apply(s.catalog, tool, *r, "write");
    EXPECT_EQ(w ? std::string("written") : w.error(), "EXTERNAL_CHANGE_RETRY");
    holder = base::UniqueFd();
    std::string expected = before + c.photo_after;
    if (c.flipped_from_end) expected[expected.size() - c.flipped_from_end] ^= 1;
    EXPECT_TRUE(ts::bytes_of(photo) == expected) << "the photo was replaced";
    EXPECT_FALSE(fs::exists(s.at(".kavro-backups")));
    auto again = xmp::inspect(s.catalog, tool, photo.native());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->backup) << "a backup recorded for a write that did not happen";
    for (const auto& e : fs::directory_iterator(s.at("")))
      EXPECT_FALSE(e.path().filename().native().starts_with(".kavro-stage-")) << e.path();
  }
}

// Bytes this process has read so far: reads and in-kernel copies alike.
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// An embedded write reads each state of the photo once: before (the reading
// that fingerprints it also makes its staged copy and its backup), staged
// (after the rewrite) and published. The inspections before and after find
// those fingerprints taken. The result is what a write always gave.
TEST(XmpApply, EmbeddedWriteReadsEachStateOnce) {
  Shoot s;
  const fs::path photo = s.at("W.jpg");
  fs::create_directories(photo.parent_path());
  imaging::Image noise = ts::solid(1200, 900, {0, 0, 0});
  std::mt19937 rng(5);
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>(rng());
  ts::write_jpeg(photo, noise);
  const std::string before = ts::bytes_of(photo);
  const double size = double(before.size());
  ASSERT_GT(size, 5e5);
  {  // a volume whose change times tell every write apart, as the tests' own
    base::UniqueFd fd(::open(photo.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    if (!xmp::settled(fd.get(), st)) GTEST_SKIP() << "the test folder's volume keeps coarse change times";
  }
  s.mark(photo, 3, "green");
  auto row = s.inspect(photo);
  ASSERT_TRUE(row.has_value()) << row.error();
  const struct {
    std::int32_t rating;
    const char* label;
  } wanted[] = {{3, "Green"}, {5, "Red"}};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::uint64_t start = bytes_read();
    auto written = xmp::apply(s.catalog, kScript, *row, "write");
    ASSERT_TRUE(written.has_value()) << written.error();
    const double reads = double(bytes_read() - start) / size;
    EXPECT_LT(reads, 3.2) << "full reads of the photo by one write";
    EXPECT_GT(reads, 2.9) << "each state must still be read once";
    EXPECT_EQ(written->state, "synced");
    EXPECT_EQ(written->rating, wanted[pass].rating);
    EXPECT_EQ(written->raw_label, wanted[pass].label);
    EXPECT_EQ(written->fingerprint, *xmp::digest(photo));
    EXPECT_TRUE(written->backup);
    // The photo's own inspection agrees with what the write answered.
    auto again = s.inspect(photo);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *written);
    s.mark(photo, 5, "red");
    again = s.inspect(photo);
    ASSERT_TRUE(again.has_value()) << again.error();
    row = std::move(*again);
  }
  // Each write backed up exactly what it replaced; the first, the original.
  auto saved = s.backups(photo.parent_path());
  ASSERT_EQ(saved.size(), 2u);
  std::size_t original = 0;
  for (const auto& b : saved) original += ts::bytes_of(b) == before;
  EXPECT_EQ(original, 1u);
  for (const auto& e : fs::directory_iterator(photo.parent_path()))
    EXPECT_FALSE(e.path().filename().native().starts_with(".kavro-stage-")) << e.path();
}

// Where a JPEG can hold its XMP more than once, the copies are compared by
// the tool; a JPEG whose segments hold one packet at most needs no asking.
TEST(XmpApply, SinglePacketFoundFromTheSegments) {
  auto segment = [](unsigned char marker, const std::string& body) {
    const std::size_t n = body.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + body;
  };
  const std::string xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>");
  const std::string extended = segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + "0123");
  const std::string photoshop = segment(0xED, std::string("Photoshop 3.0\0", 14) + "8BIM");
  const std::string exif = segment(0xE1, std::string("Exif\0\0", 6) + "II*");
  const std::string picture = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "\x12\x34\xFF\x00";
  const std::string other_app1 = segment(0xE1, std::string("XMP\0://ns.adobe.com/xap/1.0/\0", 30) + "<x:xmpmeta/>");
  const std::string other_app13 = segment(0xED, "Adobe_Photoshop2.5:");
  const std::string icc = segment(0xE2, std::string("ICC_PROFILE\0", 12) + std::string(65000, 'p'));
  const std::string soi = "\xFF\xD8", eoi = "\xFF\xD9";
  const struct {
    const char* name;
    std::string bytes;
    bool single;
  } cases[] = {
      {"no XMP", soi + exif + picture + eoi, true},
      {"one packet", soi + exif + xmp + picture + eoi, true},
      {"fill bytes before a marker", soi + "\xFF" + xmp + picture + eoi, true},
      {"segments and fill bytes past the first read", soi + icc + icc + std::string(70000, '\xFF') + exif + xmp +
                                                          picture + eoi, true},
      {"two packets", soi + xmp + xmp + picture + eoi, false},
      {"two packets, the second far in", soi + xmp + icc + icc + xmp + picture + eoi, false},
      {"an APP1 neither EXIF nor the standard packet", soi + other_app1 + picture + eoi, false},
      {"an APP13 of another kind", soi + other_app13 + xmp + picture + eoi, false},
      {"an extended packet", soi + xmp + extended + picture + eoi, false},
      {"a Photoshop block", soi + photoshop + xmp + picture + eoi, false},
      {"bytes after the end", soi + xmp + picture + eoi + "trailer", false},
      {"cut short", soi + xmp + picture, false},
      {"a segment longer than the file", soi + "\xFF\xE1\x7F\xFF" + eoi, false},
      {"no picture data", soi + xmp + eoi, false},
      {"not a JPEG", "II*\0" + xmp + eoi, false},
  };
  ts::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::write(dir / "p.jpg", c.bytes);
    EXPECT_EQ(xmp::single_jpeg_packet(dir / "p.jpg"), c.single);
  }
  EXPECT_FALSE(xmp::single_jpeg_packet(dir / "missing.jpg"));
}

// A folder name that is not UTF-8, reached through a link: its text form
// names another folder that exists too. The write, its backup and the
// restore act on the real folder only.
TEST(XmpApply, FolderNameNotUtf8) {
  Shoot s;
  const fs::path real = s.dir / "\xff";
  const fs::path decoy = s.dir / "\xEF\xBF\xBD";  // U+FFFD, the text form of the byte above
  fs::create_directories(real);
  fs::create_directories(decoy);
  make_embedded(real / "N.jpg");
  make_embedded(decoy / "N.jpg");
  const std::string before = ts::bytes_of(real / "N.jpg");
  const std::string decoy_bytes = ts::bytes_of(decoy / "N.jpg");
  fs::create_directory_symlink(real, s.dir / "via");
  const fs::path photo = s.dir / "via" / "N.jpg";
  s.mark(photo, 2, "green");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = xmp::apply(s.catalog, kScript, *r, "write");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->rating, 2);
  EXPECT_NE(ts::bytes_of(real / "N.jpg"), before);
  EXPECT_EQ(ts::bytes_of(decoy / "N.jpg"), decoy_bytes);
  EXPECT_FALSE(fs::exists(decoy / ".kavro-backups"));
  auto back = xmp::restore(s.catalog, kScript, *w);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(ts::bytes_of(real / "N.jpg"), before);
  EXPECT_EQ(ts::bytes_of(decoy / "N.jpg"), decoy_bytes);
}

// A folder whose name holds the tool's '%' codes: the photo is written
// there, and nothing appears beside that folder.
TEST(XmpApply, FolderNameWithPercentCodes) {
  Shoot s;
  const fs::path shoot = s.dir / "shoot";
  const fs::path folder = shoot / "a%eb%d";
  fs::create_directories(folder);
  const fs::path photo = folder / "N.jpg";
  make_embedded(photo);
  const std::string before = ts::bytes_of(photo);
  s.mark(photo, 4, "green");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = xmp::apply(s.catalog, kScript, *r, "write");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->rating, 4);
  EXPECT_NE(ts::bytes_of(photo), before);
  std::vector<std::string> beside, inside;
  for (const auto& e : fs::directory_iterator(shoot)) beside.push_back(e.path().filename().native());
  for (const auto& e : fs::directory_iterator(folder)) inside.push_back(e.path().filename().native());
  std::ranges::sort(inside);
  EXPECT_EQ(beside, std::vector<std::string>{"a%eb%d"});
  EXPECT_EQ(inside, (std::vector<std::string>{".kavro-backups", "N.jpg"}));
}

// Two writes of the same reviewed row at once: one wins, the other waits
// for the lock and then finds the file changed.
TEST(XmpApply, ConcurrentWrites) {
  Shoot s;
  auto photo = s.raw("P.RW2");
  ts::write(s.at("P.xmp"), sidecar(" xmp:Rating=\"1\""));
  s.mark(photo, 3, "none");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  std::array<xmp::Result<xmp::Row>, 2> results;
  {
    std::jthread a([&] { results[0] = xmp::apply(s.catalog, kScript, *r, "write"); });
    std::jthread b([&] { results[1] = xmp::apply(s.catalog, kScript, *r, "write"); });
  }
  const int won = results[0].has_value() + results[1].has_value();
  EXPECT_EQ(won, 1);
  for (const auto& x : results) {
    if (!x) {
      EXPECT_EQ(x.error(), "EXTERNAL_CHANGE_RETRY");
    }
  }
  EXPECT_EQ(s.backups(s.at("")).size(), 1u);
}

// The backup of a photo written inside is the replaced file itself, kept
// under the backup's name, where the photo has no other name; a photo that
// has one (a second link a program may still write through) is backed up
// as a copy. Either way the backup holds what was replaced and a restore
// brings it back.
TEST(XmpApply, BackupIsTheReplacedFileUnlessItHasOtherNames) {
  for (const bool other_name : {false, true}) {
    SCOPED_TRACE(other_name ? "photo with a second name" : "photo with one name");
    Shoot s;
    const fs::path photo = s.at("L.jpg");
    make_embedded(photo);
    const fs::path second = s.dir / "elsewhere.jpg";
    if (other_name) fs::create_hard_link(photo, second);
    const std::string before = ts::bytes_of(photo);
    struct stat was {};
    ASSERT_EQ(::stat(photo.c_str(), &was), 0);
    s.mark(photo, 4, "red");
    auto r = s.inspect(photo);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto w = xmp::apply(s.catalog, kScript, *r, "write");
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(w->rating, 4);
    auto saved = s.backups(s.at(""));
    ASSERT_EQ(saved.size(), 1u);
    struct stat kept {};
    ASSERT_EQ(::stat(saved[0].c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino == was.st_ino, !other_name) << "the backup is the replaced file only where it had one name";
    EXPECT_EQ(ts::bytes_of(saved[0]), before);
    if (other_name) {
      // A program writing through the other name changes the old file, never the backup.
      std::ofstream(second, std::ios::app) << "x";
      EXPECT_EQ(ts::bytes_of(saved[0]), before);
    }
    auto restored = xmp::restore(s.catalog, kScript, *w);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(ts::bytes_of(photo), before);
  }
}

TEST(XmpApply, StaleRow) {
  Shoot s;
  auto photo = s.raw("J.ORF");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  xmp::Row stale = *r;
  stale.fingerprint = std::string(64, '0');
  EXPECT_EQ(xmp::apply(s.catalog, kScript, stale, "write").error(), "EXTERNAL_CHANGE_RETRY");
  EXPECT_FALSE(fs::exists(s.at("J.xmp")));
}

// The exclusive create of a hand-off write: a file that appeared since the
// review is never replaced; the staged file is removed on every failure.
TEST(XmpPublish, ExclusiveCreate) {
  Shoot s;
  auto photo = s.raw("M.PEF");
  fs::create_directories(s.at(""));
  xmp::Row row{photo.native(), s.at("M.xmp").native(), "sidecar", "missing", 0, "none", "", "new",
               store::Mark{photo.native(), 2, "none", 0}, false};
  auto staged = xmp::Staged::create(s.at(""), ".kavro-stage-", ".xmp");
  ASSERT_TRUE(staged.has_value());
  EXPECT_TRUE(staged->path().filename().native().starts_with(".kavro-stage-"));
  EXPECT_EQ(staged->path().filename().native().size(), 13u + 6u + 4u);
  ts::write(staged->path(), "new");
  auto flushed = xmp::publish_metadata(s.catalog, row, std::move(*staged), true);
  ASSERT_TRUE(flushed.has_value()) << flushed.error();
  EXPECT_EQ(ts::bytes_of(s.at("M.xmp")), "new");

  staged = xmp::Staged::create(s.at(""), ".kavro-stage-", ".xmp");
  const fs::path left = staged->path();
  auto again = xmp::publish_metadata(s.catalog, row, std::move(*staged), true);
  EXPECT_EQ(again.error(), "EXTERNAL_CHANGE_RETRY");
  EXPECT_EQ(ts::bytes_of(s.at("M.xmp")), "new");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(s.backups(s.at("")).empty());
}

// A writer that failed inside leaves the lock poisoned: later writes are
// refused at once, the idle wait still returns. In a child process, so the
// process-wide lock of the other tests stays sound.
TEST(XmpLock, PoisonedLockRefusesWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          auto g = xmp::LOCK.lock();
          if (g) g->poison();
        }
        const xmp::Row row;
        const bool refused = xmp::apply("/nowhere/catalog.sqlite", kScript, row, "write").error() == base::kPoisonedLock &&
                             xmp::restore("/nowhere/catalog.sqlite", kScript, row).error() == base::kPoisonedLock;
        xmp::wait_idle();
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every form a write leaves, read back by ExifTool and by exiv2 (the library
// behind most Linux photo tools): the values written, the other properties
// kept, no complaint from either reader and one prefix for the XMP namespace.
TEST(XmpReaders, EveryWrittenFormReadsTheSameInExifToolAndExiv2) {
  if (!fs::exists("/usr/bin/exiv2")) GTEST_SKIP() << "exiv2 is not installed (scripts/setup installs it)";
  const std::string rdf = "xmlns:rdf=\"" + std::string(xmp::kRdfNs) + "\"";
  const std::string xap = std::string(xmp::kXmpNs);
  const auto wrap = [&](const std::string& description) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF " +
           rdf + ">\n  " + description + "\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  };
  const std::string dc = "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  const std::string tiff = "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"";
  const std::string subject = "<dc:subject><rdf:Bag><rdf:li>wedding</rdf:li></rdf:Bag></dc:subject>";
  const std::string lightroom = wrap(
      "<rdf:Description rdf:about=\"\"\n    " + tiff + "\n    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n    " +
      dc + "\n    tiff:Make=\"Maker\" crs:Version=\"15.0\" crs:Exposure2012=\"+0.35\">\n   " + subject +
      "\n  </rdf:Description>");
  struct Case {
    const char* name;
    const char* photo;                  // a raw photo has a sidecar; a JPEG carries its own XMP
    std::optional<std::string> before;  // the sidecar, or the packet put into the photo
    std::uint8_t rating;
    std::string label;          // the catalogue's
    std::string written_label;  // "" = no Label at all
    std::vector<std::string> kept;
    bool import_first = false;  // read the file into the catalogue first: its own label text is kept
  };
  const std::vector<Case> cases = {
      {"new sidecar", "A.NEF", std::nullopt, 3, "none", "", {}},
      {"new sidecar with a label", "A.NEF", std::nullopt, 4, "green", "Green", {}},
      {"older prefix", "B.NEF",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xap=\"" + xap + "\" " + dc +
            " xap:Rating=\"5\" xap:CreatorTool=\"Other tool\">" + subject + "</rdf:Description>"),
       4, "red", "Red", {"Xmp.xmp.CreatorTool", "Xmp.dc.subject"}},
      {"Lightroom-style", "C.NEF", lightroom, 4, "green", "Green", {"Xmp.crs.Exposure2012", "Xmp.tiff.Make", "Xmp.dc.subject"}},
      {"properties as elements", "D.NEF",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" " + tiff +
            "><tiff:Make>Maker</tiff:Make><xmp:Rating>2</xmp:Rating><xmp:Label>Blue</xmp:Label></rdf:Description>"),
       4, "green", "Green", {"Xmp.tiff.Make"}},
      {"label removed", "E.NEF",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" " + tiff +
            " tiff:Make=\"Maker\" xmp:Rating=\"2\" xmp:Label=\"Red\"/>"),
       2, "none", "", {"Xmp.tiff.Make"}},
      {"label element removed", "F.NEF",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" " + tiff +
            ">\n   <tiff:Make>Maker</tiff:Make>\n   <xmp:Label>Red</xmp:Label>\n   <xmp:Rating>2</xmp:Rating>\n  </rdf:Description>"),
       1, "none", "", {"Xmp.tiff.Make"}},
      {"rating as a real", "G.NEF", wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" xmp:Rating=\"3.0\"/>"), 3,
       "purple", "Purple", {}},
      {"label with a line break", "H.NEF",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" xmp:Rating=\"1\"><xmp:Label>Two\nlines</xmp:Label></rdf:Description>"),
       5, "none", "Two\nlines", {}, true},
      {"embedded", "I.jpg",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" " + dc + " xmp:Rating=\"1\">" + subject + "</rdf:Description>"),
       5, "yellow", "Yellow", {"Xmp.dc.subject"}},
      {"embedded label removed", "J.jpg",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" " + dc + " xmp:Rating=\"1\" xmp:Label=\"Red\">" + subject +
            "</rdf:Description>"),
       2, "none", "", {"Xmp.dc.subject"}},
      {"embedded older prefix, rating as a real", "K.jpg",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xap=\"" + xap + "\" xap:Rating=\"3.0\" xap:CreatorTool=\"Other tool\"/>"), 4,
       "purple", "Purple", {"Xmp.xmp.CreatorTool"}},
      {"embedded equal repeats", "L.jpg",
       wrap("<rdf:Description rdf:about=\"\" xmlns:xmp=\"" + xap + "\" " + dc +
            "><xmp:Rating>1</xmp:Rating><xmp:Rating>1</xmp:Rating>" + subject + "</rdf:Description>"),
       3, "blue", "Blue", {"Xmp.dc.subject"}},
  };
  struct Output {
    int code;
    std::string out, err;
  };
  auto tool = [](std::vector<std::string> argv) {
    auto r = base::run(argv);
    return Output{r.exit_code, r.out, r.err};
  };
  // One exiv2 call per key: a value may hold a line break.
  auto exiv2 = [&](const fs::path& file, const std::string& key) -> std::optional<std::string> {
    auto r = tool({"/usr/bin/exiv2", "-q", "-Pv", "-K", key, file.native()});
    EXPECT_EQ(r.err, "") << key;
    if (r.code != 0) return std::nullopt;
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot s;
    const fs::path photo = s.at(c.photo);
    const bool embedded = photo.extension() == ".jpg";
    if (embedded) {
      make_embedded(photo);
      const fs::path packet = s.dir / "packet.xmp";
      ts::write(packet, *c.before);
      ASSERT_TRUE(xmp::run(kScript, {"-overwrite_original", "-XMP<=" + packet.native(), photo.native()}).has_value());
    } else {
      s.raw(c.photo);
      if (c.before) ts::write(s.at(photo.stem().native() + ".xmp"), *c.before);
    }
    if (c.import_first) {
      auto r = s.inspect(photo);
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(xmp::apply(s.catalog, kScript, *r, "read").has_value());
    }
    s.mark(photo, c.rating, c.label);
    auto r = s.inspect(photo);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto w = xmp::apply(s.catalog, kScript, *r, "write");
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(w->state, "synced");
    const fs::path target(w->target);

    auto read = tool({"/usr/bin/perl", kScript.native(), "-j", "-n", "-XMP-xmp:Rating", "-XMP-xmp:Label", target.native()});
    ASSERT_EQ(read.code, 0) << read.err;
    const Json j = Json::parse(read.out)[0];
    EXPECT_EQ(j.value("Rating", -9), c.rating);
    EXPECT_EQ(j.contains("Label"), !c.written_label.empty()) << read.out;
    if (!c.written_label.empty()) {
      EXPECT_EQ(j.value("Label", ""), c.written_label);
    }

    EXPECT_EQ(exiv2(target, "Xmp.xmp.Rating"), std::to_string(c.rating));
    EXPECT_EQ(exiv2(target, "Xmp.xmp.Label"),
              c.written_label.empty() ? std::nullopt : std::optional<std::string>(c.written_label));
    for (const auto& key : c.kept) EXPECT_TRUE(exiv2(target, key).has_value()) << key;

    // One prefix for the XMP namespace wherever the packet binds it.
    const std::string text = embedded ? tool({"/usr/bin/perl", kScript.native(), "-b", "-XMP", target.native()}).out
                                      : ts::bytes_of(target);
    std::set<std::string> prefixes;
    const std::regex binding("xmlns:([A-Za-z0-9_.-]+)=[\"']" + std::regex_replace(xap, std::regex("[./]"), "\\$&") + "[\"']");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), binding); it != std::sregex_iterator(); ++it)
      prefixes.insert((*it)[1]);
    EXPECT_EQ(prefixes.size(), 1u) << text;
  }
}

// The file a write changes for the photo: a JPEG with its packet inside, or
// a raw's sidecar made beside it.
fs::path written_file(Shoot& s, const fs::path& photo) {
  if (photo.extension() == ".jpg") {
    make_embedded(photo);
    return photo;
  }
  s.raw(photo.filename().native());
  const fs::path target = s.at(photo.stem().native() + ".xmp");
  ts::write(target, sidecar(" xmp:Rating=\"1\""));
  return target;
}

// The user.* extended attributes a file manager keeps its tags in stay with
// the photo or sidecar through a write (ExifTool's rewrite, a new sidecar
// text) and a restore (which ends with those the file has by then, not the
// backup's).
TEST(XmpApply, UserAttributesSurviveWritesAndRestores) {
  for (const char* name : {"S.NEF", "T.jpg"}) {
    SCOPED_TRACE(name);
    Shoot s;
    const fs::path photo = s.at(name);
    const fs::path target = written_file(s, photo);
    auto attribute = [&](const char* key) {
      char v[64] = {};
      const ssize_t n = ::getxattr(target.c_str(), key, v, sizeof v);
      return n < 0 ? std::string("<none>") : std::string(v, static_cast<std::size_t>(n));
    };
    if (::setxattr(target.c_str(), "user.xdg.tags", "keep", 4, 0) != 0) {
      ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
      GTEST_SKIP() << "this volume holds no user attributes";
    }
    ASSERT_EQ(::setxattr(target.c_str(), "user.xdg.origin.url", "u", 1, 0), 0);
    ::chmod(target.c_str(), 0444);  // set on a file that is not writable
    const std::string before = ts::bytes_of(target);
    s.mark(photo, 4, "red");
    auto w = xmp::apply(s.catalog, kScript, *s.inspect(photo), "write");
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_NE(ts::bytes_of(target), before);
    EXPECT_EQ(attribute("user.xdg.tags"), "keep");
    EXPECT_EQ(attribute("user.xdg.origin.url"), "u");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::setxattr(target.c_str(), "user.xdg.tags", "later", 5, 0), 0);
    ASSERT_EQ(::setxattr(target.c_str(), "user.xdg.comment", "new", 3, 0), 0);
    ASSERT_EQ(::removexattr(target.c_str(), "user.xdg.origin.url"), 0);  // the backup still has it
    auto back = xmp::restore(s.catalog, kScript, *s.inspect(photo));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(ts::bytes_of(target), before);
    EXPECT_EQ(attribute("user.xdg.tags"), "later");
    EXPECT_EQ(attribute("user.xdg.comment"), "new");
    EXPECT_EQ(attribute("user.xdg.origin.url"), "<none>");
  }
}

// A photo or sidecar shared with one other person by an access list stays
// shared through a write and a restore, its group keeps the list's mask
// (r-- for the group, rw- for the other person), and a trusted.* attribute
// stays too.
TEST(XmpApply, AccessListAndTrustedAttributesSurviveWritesAndRestores) {
  for (const char* name : {"S.NEF", "T.jpg"}) {
    SCOPED_TRACE(name);
    Shoot s;
    const fs::path photo = s.at(name);
    const fs::path target = written_file(s, photo);
    if (!ts::share_with(target, 65534)) GTEST_SKIP() << "this volume takes no access lists";
    const bool trusted = ts::attribute(target, "trusted.kavro.origin").has_value();
    const auto kept = [&] {
      EXPECT_EQ(ts::attribute(target, "system.posix_acl_access"), ts::shared_access_list(65534));
      if (trusted) {
        EXPECT_EQ(ts::attribute(target, "trusted.kavro.origin"), "card-2");
      }
      EXPECT_EQ(ts::mode_of(target), 0664u);
    };
    s.mark(photo, 4, "red");
    auto w = xmp::apply(s.catalog, kScript, *s.inspect(photo), "write");
    ASSERT_TRUE(w.has_value()) << w.error();
    kept();
    auto back = xmp::restore(s.catalog, kScript, *s.inspect(photo));
    ASSERT_TRUE(back.has_value()) << back.error();
    kept();
  }
}

// A process killed while ExifTool writes a photo's new content leaves the
// photo as it was; start-up then removes the tool's output with its folder
// and the backup no row refers to (a second name of the photo's file: the
// photo keeps its content and is again its file's only name). The writing
// process is this test program started anew, which finds the shoot's
// folder in its environment and writes through a tool that kills it.
TEST(XmpApply, WriteKilledDuringTheRewriteLeavesThePhoto) {
  if (const char* shoot = std::getenv("KAVRO_TEST_KILLED_WRITE")) {
    const fs::path dir(shoot);
    auto row = xmp::inspect(dir / "catalog.sqlite", dir / "killing-tool", (dir / "photos/K.jpg").native());
    if (row) (void)xmp::apply(dir / "catalog.sqlite", dir / "killing-tool", *row, "write");
    std::_Exit(row ? 0 : 3);
  }
  Shoot s;
  const fs::path photo = s.at("K.jpg");
  make_embedded(photo);
  const std::string before = ts::bytes_of(photo);
  s.mark(photo, 4, "red");
  ts::write(s.dir / "killing-tool", protocol_tool(R"PERL(
    use File::Copy;
    my ($o) = grep { $rest[$_] eq '-o' } 0 .. $#rest;
    if (defined $o) {
      (my $out = $rest[$o + 1]) =~ s{^%d}{$rest[-1] =~ m{^(.*/)} ? $1 : ''}e;
      copy($rest[-1], $out) or die;
      kill 'KILL', getppid();
      sleep 1;
    } else {
      print '[{"FileType":"JPEG","Rating":0}]', "\n";
    }
)PERL"));
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  const std::string filter = "--gtest_filter=XmpApply.WriteKilledDuringTheRewriteLeavesThePhoto";
  const std::string env = "KAVRO_TEST_KILLED_WRITE=" + s.dir.path().native();
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp{const_cast<char*>(env.c_str())};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write ended before the tool wrote";
  EXPECT_EQ(ts::bytes_of(photo), before);
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.at("")))
      if (e.path().filename().native().starts_with(".kavro-stage-")) names.push_back(e.path().filename().native());
    return names;
  };
  EXPECT_EQ(leftovers().size(), 1u) << "the tool's output in its own folder";
  xmp::clear_dead_writes(s.catalog);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(s.backups(s.at("")).empty());
  EXPECT_EQ(ts::bytes_of(photo), before);
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A write killed half-way leaves its staged copy beside the photo and its
// backup without a row; start-up removes exactly those, and nothing a live
// write holds, a catalogue row refers to, or a user made.
TEST(XmpApply, DeadWritesLeftoversAreCleared) {
  Shoot s;
  auto photo = s.raw("D.CR2");
  ts::write(s.at("D.xmp"), sidecar(" xmp:Rating='1'"));
  s.mark(photo, 3, "red");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(xmp::apply(s.catalog, kScript, *r, "write").has_value());
  const fs::path traces = s.dir / "xmp-writes";
  // A write that ends leaves no trace behind.
  EXPECT_TRUE(fs::is_empty(traces));
  ASSERT_EQ(s.backups(s.at("")).size(), 1u);
  const fs::path recorded = s.backups(s.at(""))[0];

  const fs::path staged = s.at(".kavro-stage-Ab3xY9.CR2"), orphan = s.at(".kavro-backups/D.CR2-1.bak"),
                 users = s.at("holiday.jpg"), link = s.at(".kavro-stage-Link00.CR2"),
                 lookalike = s.at(".kavro-stage-Zz9zz9.CR2"), live_staged = s.at(".kavro-stage-Live00.CR2"),
                 relative = s.at(".kavro-stage-Rel000.CR2");
  // ExifTool's own working file beside the staged one, left by the kill too.
  const fs::path tool_tmp = s.at(".kavro-stage-Ab3xY9.CR2_exiftool_tmp");
  for (const auto& f : {staged, orphan, users, lookalike, live_staged, relative, tool_tmp}) ts::write(f, "full copy");
  fs::create_symlink(users, link);
  // The tool's output in a folder of its own, and such a folder the kill
  // left before the tool made anything in it.
  const fs::path output = s.at(".kavro-stage-Out000/.kavro-stage.jpg"), unfilled = s.at(".kavro-stage-Emp000");
  ts::write(output, "rewritten photo");
  fs::create_directories(unfilled);
  // The dying write: its trace names what it put down, then it is killed
  // and the system drops its lock.
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto trace = base::LiveTrace::open(traces / "dead.writing");
    if (!trace) ::_exit(1);
    for (const auto& f : {staged, orphan, recorded, users, link, output, unfilled / ".kavro-stage.jpg"})
      (void)trace->note(f.native());
    (void)trace->note((fs::path(".") / relative.filename()).native());
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // A write still under way in this process.
  auto live = base::LiveTrace::open(traces / "live.writing");
  ASSERT_TRUE(live.has_value()) << live.error();
  ASSERT_TRUE(live->note(live_staged.native()).has_value());

  // Run from the photos' folder: a relative note must still not count.
  const fs::path was = fs::current_path();
  fs::current_path(s.at(""));
  xmp::clear_dead_writes(s.catalog);
  fs::current_path(was);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(tool_tmp));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(output.parent_path()));
  EXPECT_FALSE(fs::exists(unfilled));
  EXPECT_FALSE(fs::exists(traces / "dead.writing"));
  for (const auto& f : {recorded, users, lookalike, live_staged, relative, traces / "live.writing"}) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ts::slurp(users), "full copy");
}

// The attribute copy: the same photo ends with the source's user.* set and
// access list (an inherited list goes), a new file keeps what its folder
// gave it where the source has nothing; trusted.* as root may; one
// that refuses them (a pipe takes no user attributes, as a FAT volume takes
// none) counts each one and fails nothing.
TEST(CopyXattrs, SetEndsAsTheSourcesAndRefusalsAreCounted) {
  ts::TempDir t;
  ts::write(t / "a", "a");
  ts::write(t / "b", "b");
  ts::write(t / "c", "c");
  if (::setxattr((t / "a").c_str(), "user.one", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ASSERT_EQ(::setxattr((t / "a").c_str(), "user.two", "2", 1, 0), 0);
  ASSERT_EQ(::setxattr((t / "b").c_str(), "user.two", "old", 3, 0), 0);
  ASSERT_EQ(::setxattr((t / "b").c_str(), "user.stale", "s", 1, 0), 0);
  const bool lists = ts::share_with(t / "a", 65534) && ts::share_with(t / "c", 65534);
  const bool trusted = ts::attribute(t / "a", "trusted.kavro.origin").has_value();
  const std::size_t carried = 2 + (lists ? 1 : 0) + (trusted ? 1 : 0);
  base::UniqueFd a(::open((t / "a").c_str(), O_RDONLY | O_CLOEXEC)), b(::open((t / "b").c_str(), O_RDONLY | O_CLOEXEC));
  auto done = base::copy_xattrs(a.get(), b.get(), base::AttributeTarget::SamePhoto);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->kept, carried);
  EXPECT_EQ(done->refused, 0u);
  EXPECT_EQ(ts::attribute(t / "b", "user.two"), "2");
  EXPECT_EQ(ts::attribute(t / "b", "user.stale"), std::nullopt);
  if (lists) {
    EXPECT_EQ(ts::attribute(t / "b", "system.posix_acl_access"), ts::shared_access_list(65534));
    if (trusted) {
      EXPECT_EQ(ts::attribute(t / "b", "trusted.kavro.origin"), "card-2");
    }
    EXPECT_EQ(ts::mode_of(t / "b") & 0777, 0664u);
    EXPECT_EQ(base::mode_without_list(a.get(), b.get(), 0664), 0664u);  // the list arrived
    // A list the destination has of its own goes when the source has none.
    base::UniqueFd c(::open((t / "c").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::removexattr((t / "b").c_str(), "system.posix_acl_access"), 0);
    ASSERT_TRUE(base::copy_xattrs(b.get(), c.get(), base::AttributeTarget::SamePhoto).has_value());
    EXPECT_EQ(ts::attribute(t / "c", "system.posix_acl_access"), std::nullopt);
    // A new file keeps the list its folder gave it, and its own user.*.
    ts::write(t / "d", "d");
    ASSERT_TRUE(ts::share_with(t / "d", 65533));
    ASSERT_EQ(::setxattr((t / "d").c_str(), "user.folder", "f", 1, 0), 0);
    base::UniqueFd d(::open((t / "d").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(base::copy_xattrs(b.get(), d.get(), base::AttributeTarget::NewFile).has_value());
    EXPECT_EQ(ts::attribute(t / "d", "system.posix_acl_access"), ts::shared_access_list(65533));
    EXPECT_EQ(ts::attribute(t / "d", "user.folder"), "f");
    EXPECT_EQ(ts::attribute(t / "d", "user.two"), "2");
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  done = base::copy_xattrs(a.get(), write_end.get(), base::AttributeTarget::NewFile);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->kept, 0u);
  EXPECT_GE(done->refused, 2u);
  // The list stayed behind: the group keeps its own entry within the mask
  // (r--), not the mask (rw-).
  EXPECT_EQ(base::mode_without_list(a.get(), write_end.get(), 0664), lists ? 0644u : 0664u);
}

TEST(CopyWithAttributes, KeepsAttributesModeTimes) {
  ts::TempDir t;
  ts::write(t / "a", "content");
  ::chmod((t / "a").c_str(), 0640);
  const bool xattrs = ::setxattr((t / "a").c_str(), "user.kavro", "v1", 2, 0) == 0;
  struct timespec times[2] = {{1000, 5}, {2000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "a").c_str(), times, 0), 0);
  ASSERT_TRUE(base::copy_with_attributes(t / "a", t / "b").has_value());
  EXPECT_EQ(ts::bytes_of(t / "b"), "content");
  struct stat st {};
  ASSERT_EQ(::stat((t / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  if (xattrs) {
    char v[8] = {};
    EXPECT_EQ(::getxattr((t / "b").c_str(), "user.kavro", v, sizeof v), 2);
    EXPECT_EQ(std::string(v), "v1");
  }
  // Exclusive by default; replacing only on request, never through a link.
  EXPECT_EQ(base::copy_with_attributes(t / "a", t / "b").error(), base::os_error(EEXIST));
  ts::write(t / "c", "older and longer");
  ASSERT_TRUE(base::copy_with_attributes(t / "a", t / "c", true).has_value());
  EXPECT_EQ(ts::bytes_of(t / "c"), "content");
  fs::create_symlink(t / "c", t / "l");
  EXPECT_FALSE(base::copy_with_attributes(t / "a", t / "l", true).has_value());
  EXPECT_EQ(base::copy_with_attributes(t / "none", t / "d").error(), base::os_error(ENOENT));
}

}  // namespace
