// Metadata sync on disk: the ExifTool runner, fingerprints, inspection, apply
// in both directions, backups and restore, through real ExifTool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs_copy.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "fixtures/dng.hpp"
#include "library/store.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "sync/xmp.hpp"

namespace fs = std::filesystem;
namespace ts = testing_support;
using base::Json;

namespace {

const fs::path kScript = fs::path(KAVRO_BUILD_DIR) / "exiftool" / "exiftool";

std::string sidecar(const std::string& attrs) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"" + std::string(xmp::kRdfNs) +
         "\">\n  <rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(xmp::kXmpNs) + "\"" + attrs +
         "/>\n </rdf:RDF>\n</x:xmpmeta>\n";
}

// A shell script standing in for the interpreter's script: the runner starts
// "/bin/sh script -config '' args...".
struct FakeTool {
  ts::TempDir dir;
  fs::path script;
  explicit FakeTool(const std::string& body) : script(dir / "tool.sh") { ts::write(script, body); }
  xmp::Result<std::string> run(std::vector<std::string> args = {}, xmp::RunLimits limits = {}) {
    return xmp::run_with("/bin/sh", script, args, limits);
  }
};

TEST(XmpRun, Outcomes) {
  xmp::RunLimits quick;
  quick.timeout_ms = 300;
  // One long sleep between polls: the tool has ended before its output is measured.
  xmp::RunLimits slow_poll;
  slow_poll.poll_ms = 1500;
  struct Case {
    const char* name;
    std::string body;
    xmp::RunLimits limits;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"output and arguments", "printf '%s|' \"$@\"", {}, true, "-config||-j|a b|"},
      {"message on failure", "echo 'bad file' >&2; exit 1", {}, false, "METADATA_TOOL: bad file\n"},
      {"silent failure", "exit 1", {}, false, "METADATA_TOOL: "},
      {"killed by a signal", "kill -9 $$", {}, false, "METADATA_TOOL: "},
      {"message cut to 2000 bytes", "head -c 5000 /dev/zero | tr '\\0' e >&2; exit 2", {}, false,
       "METADATA_TOOL: " + std::string(2000, 'e')},
      {"too long", "sleep 30", quick, false, "METADATA_TIMEOUT_OR_LIMIT"},
      {"standard error over its limit while running", "head -c 70000 /dev/zero >&2; sleep 30", {}, false,
       "METADATA_TIMEOUT_OR_LIMIT"},
      {"standard error over its limit, ended first", "head -c 70000 /dev/zero | tr '\\0' e >&2; exit 3", slow_poll, false,
       "METADATA_TOOL: " + std::string(2000, 'e')},
      {"perl settings removed", "echo \"${PERL5LIB-unset}${PERL5OPT-unset}${PERLLIB-unset}${KAVRO_KEEP}\"", {}, true,
       "unsetunsetunsetkept\n"},
      {"invalid output", "printf '\\377'", {}, false, "stream did not contain valid UTF-8"},
  };
  ::setenv("PERL5LIB", "/nowhere", 1);
  ::setenv("PERL5OPT", "-Mstrict", 1);
  ::setenv("PERLLIB", "/nowhere", 1);
  ::setenv("KAVRO_KEEP", "kept", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool(c.body);
    auto r = tool.run({"-j", "a b"}, c.limits);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
  for (const char* v : {"PERL5LIB", "PERL5OPT", "PERLLIB", "KAVRO_KEEP"}) ::unsetenv(v);
  EXPECT_EQ(xmp::file_argument("-x.jpg"), "./-x.jpg");
  EXPECT_EQ(xmp::file_argument("/a/-x.jpg"), "/a/-x.jpg");
}

// The embedded read's handling of the tool's JSON, with a perl script in
// place of ExifTool that prints a fixed answer.
// A perl script standing in for ExifTool in its long-lived mode: reads
// argument lines (plain or escaped) from standard input and answers each
// "-executeN" with `answer` (perl code run with @args holding the command's
// arguments and $n its number), the "-echo4" text on standard error with
// the status, and "{readyN}". Counts its starts in "<script>.starts".
std::string protocol_tool(const std::string& answer) {
  return R"PERL(
open(my $c, '>>', "$0.starts"); print $c "x\n"; close $c;
$| = 1;
my ($n, @args) = (0);
while (my $line = <STDIN>) {
  chomp $line;
  if ($line =~ s/^#\[CSTR\]//) { $line =~ s/\\(.)/$1 eq 'n' ? "\n" : $1 eq 'r' ? "\r" : $1 eq 't' ? "\t" : $1/ge; }
  else { $line =~ s/^\s+//; }
  if ($line =~ /^-execute(\d*)$/) {
    my $id = $1; $n++;
    my ($echo, @rest, $status) = (undef);
    while (@args) { my $a = shift @args; if ($a eq '-echo4') { $echo = shift @args } else { push @rest, $a } }
    @args = @rest; $status = 0;
)PERL" + answer + R"PERL(
    if (defined $echo) { $echo =~ s/\$\{status\}/$status/; print STDERR "$echo\n"; }
    print "{ready$id}\n";
    @args = ();
  } else { push @args, $line; }
}
# Started for one command on its command line: answers with its arguments.
print join('|', @ARGV[2 .. $#ARGV]), "\n" if $n == 0 && !grep { $_ eq '-stay_open' } @ARGV;
)PERL";
}

int starts(const fs::path& script) {
  std::ifstream f(script.native() + ".starts");
  return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
}

TEST(XmpReadDisk, ToolAnswers) {
  ts::TempDir t;
  ts::write(t / "p.jpg", "jpeg");
  struct Case {
    std::string answer;
    std::string file = "p.jpg";
    bool ok = true;
    std::int32_t rating = 0;
    std::string label_or_error;
  };
  const std::vector<Case> cases = {
      {R"([{"FileType":"JPEG","Rating":3,"Label":"Red"}])", "p.jpg", true, 3, "Red"},
      {R"([{"FileType":"JPEG","Rating":-1}])", "p.jpg", true, -1, ""},
      {R"([{"FileType":"JPEG","Rating":3.0,"Label":5}])", "p.jpg", true, 0, ""},
      {R"([{"FileType":"JPEG","Rating":"4"}])", "p.jpg", true, 0, ""},
      {R"([{"FileType":"JPEG","Rating":7}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      {R"([{"FileType":"JPEG","Rating":4294967300}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      {R"([{"FileType":"JPEG","Rating":18446744073709551615}])", "p.jpg", false, 0, "XMP_INVALID_RATING"},
      {R"([{"FileType":"TIFF"}])", "p.jpg", false, 0, "FORMAT_SIGNATURE_MISMATCH"},
      {R"([{"Rating":1}])", "p.jpg", false, 0, "FORMAT_SIGNATURE_MISMATCH"},
      {R"([])", "p.jpg", false, 0, "METADATA_READ_FAILED"},
      {R"([{"FileType":"JPEG"}])", "none.jpg", true, 0, ""},  // no file: nothing read, tool not run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const fs::path fake = t / ("fake" + std::to_string(&c - cases.data()));
    ts::write(fake, protocol_tool("print '" + c.answer + "', \"\\n\";"));
    auto r = xmp::read_disk(fake, t / c.file, "embedded");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::to_string(r->rating) : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, (xmp::Values{c.rating, c.label_or_error}));
    } else {
      EXPECT_EQ(r.error(), c.label_or_error);
    }
  }
  ts::write(t / "fake", protocol_tool("print \"not json\\n\";"));
  EXPECT_FALSE(xmp::read_disk(t / "fake", t / "p.jpg", "embedded").has_value());
}

// One long-lived tool answers command after command; arguments arrive
// intact; a failed or stopped command ends the tool and the next one starts
// a new one.
TEST(XmpTool, CommandsThroughOneTool) {
  ts::TempDir t;
  const fs::path tool = t / "tool";
  ts::write(tool, protocol_tool(R"PERL(
    if (($rest[1] // '') eq 'n5') { sleep 1000 }
    if (($rest[0] // '') eq 'fail') { print STDERR "bad file\n"; $status = 1 }
    if (($rest[0] // '') eq 'noisy') { print STDERR 'e' x 70000; sleep 1000 }
    print join('|', @rest), "\n";
)PERL"));
  xmp::RunLimits quick;
  quick.timeout_ms = 3000;
  auto ask = [&](std::vector<std::string> args) { return xmp::command_with(xmp::kPerl, tool, args, quick); };
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const auto began = std::chrono::steady_clock::now();
    auto r = ask({"-j", "n" + std::to_string(i)});
    if (i == 5) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "METADATA_TIMEOUT_OR_LIMIT");
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "-j|n" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(starts(tool), 2);  // the hung one, then one for the rest
  const std::vector<std::string> odd = {" lead", "a\nb", "#hash", "-XMP-xmp:Label= x", "q\"\\t", "", "c$d@e"};
  for (const auto& a : odd) {
    SCOPED_TRACE(a);
    auto r = ask({a});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, a + "\n");
  }
  // An argument the stream cannot carry goes on a command line of its own.
  auto alone = ask({" $x"});
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_EQ(alone->out, " $x\n");
  auto failed = ask({"fail"});
  EXPECT_EQ(failed.error(), "METADATA_TOOL: bad file\n");
  EXPECT_EQ(ask({"noisy"}).error(), "METADATA_TIMEOUT_OR_LIMIT");
  EXPECT_TRUE(ask({"after"}).has_value());
}

// A waiting tool that ends before it reads the next command (here: it
// closes its input after its first answer and ends a moment later): that
// command goes to a fresh tool instead of failing without a message.
TEST(XmpTool, EndedWhileWaitingStartsAFreshTool) {
  ts::TempDir t;
  const fs::path tool = t / "tool";
  ts::write(tool, R"PERL(
open(my $c, '>>', "$0.starts"); print $c "x\n"; close $c;
$| = 1;
my @args;
while (my $line = <STDIN>) {
  chomp $line;
  if ($line =~ /^-execute(\d*)$/) {
    my $id = $1;
    my ($echo, @rest) = (undef);
    while (@args) { my $a = shift @args; if ($a eq '-echo4') { $echo = shift @args } else { push @rest, $a } }
    print "@rest\n";
    $echo =~ s/\$\{status\}/0/; print STDERR "$echo\n";
    print "{ready$id}\n";
    @args = ();
    if ($rest[0] eq 'last') { close STDIN; select(undef, undef, undef, 0.3); exit 0; }
  } else { push @args, $line; }
}
)PERL");
  for (const char* word : {"last", "next"}) {
    SCOPED_TRACE(word);
    auto r = xmp::command_with(xmp::kPerl, tool, {word}, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, std::string(word) + "\n");
  }
  EXPECT_EQ(starts(tool), 2);
}

TEST(XmpDigest, Cases) {
  ts::TempDir t;
  ts::write(t / "a.xmp", "abc");
  fs::create_symlink(t / "a.xmp", t / "link.xmp");
  fs::create_symlink(t / "gone", t / "dangling.xmp");
  EXPECT_EQ(*xmp::digest(t / "a.xmp"), base::sha256_hex("abc"));
  EXPECT_EQ(*xmp::digest(t / "none.xmp"), "missing");
  EXPECT_EQ(*xmp::digest(t / "dangling.xmp"), "missing");
  EXPECT_EQ(xmp::digest(t / "link.xmp").error(), "SYMLINK_NOT_SUPPORTED");
  ASSERT_EQ(::mkfifo((t / "pipe.xmp").c_str(), 0600), 0);
  EXPECT_EQ(xmp::digest(t / "pipe.xmp").error(), base::os_error(EINVAL));  // never blocks
}

TEST(XmpRow, JsonForms) {
  xmp::Row r{"/p/a.cr2", "/p/a.xmp", "sidecar", "missing", -1, "none", "Custom", "conflict",
             store::Mark{"/p/a.cr2", 3, "red", 1}, true};
  const std::string text = base::dump(xmp::to_json(r));
  EXPECT_EQ(text,
            "{\"path\":\"/p/a.cr2\",\"target\":\"/p/a.xmp\",\"kind\":\"sidecar\",\"fingerprint\":\"missing\","
            "\"rating\":-1,\"label\":\"none\",\"rawLabel\":\"Custom\",\"state\":\"conflict\",\"local\":{\"path\":"
            "\"/p/a.cr2\",\"rating\":3,\"label\":\"red\",\"pick\":1},\"backup\":true}");
  Json j = Json::parse(text);
  EXPECT_EQ(*xmp::row_from_json(j), r);
  j["extra"] = 1;
  EXPECT_EQ(*xmp::row_from_json(j), r);
  Json arr = Json::array();
  for (const char* k : {"path", "target", "kind", "fingerprint", "rating", "label", "rawLabel", "state", "local", "backup"})
    arr.push_back(j[k]);
  EXPECT_EQ(*xmp::row_from_json(arr), r);
  j.erase("backup");
  EXPECT_EQ(xmp::row_from_json(j).error(), "missing field `backup`");
  j["backup"] = "yes";
  EXPECT_EQ(xmp::row_from_json(j).error(), "invalid type: string \"yes\", expected a boolean");
}

TEST(XmpState, Table) {
  struct Case {
    const char* fingerprint;
    std::int32_t rating;
    const char* label;
    std::uint8_t mark_rating;
    const char* mark_label;
    std::optional<xmp::Baseline> base;
    const char* state;
  };
  const xmp::Baseline b{"f1", 4, "red"};
  const std::vector<Case> cases = {
      {"missing", 0, "none", 0, "none", std::nullopt, "new"},
      {"f1", 2, "red", 2, "red", std::nullopt, "synced"},
      {"f1", -1, "none", 0, "none", std::nullopt, "conflict"},
      {"f1", 4, "red", 4, "red", b, "synced"},
      {"f1", 4, "red", 2, "red", b, "local"},
      {"f2", 3, "red", 4, "red", b, "external"},
      {"f2", 2, "red", 2, "red", b, "external"},
      {"f2", 3, "red", 2, "red", b, "conflict"},
  };
  for (const auto& c : cases) {
    xmp::Row r;
    r.fingerprint = c.fingerprint;
    r.rating = c.rating;
    r.label = c.label;
    r.local = store::Mark{"p", c.mark_rating, c.mark_label, 0};
    EXPECT_EQ(xmp::decide_state(r, c.base), c.state) << c.fingerprint << " " << c.rating;
  }
}

// A folder of photos with a catalogue beside it.
struct Shoot {
  ts::TempDir dir;
  fs::path catalog = dir / "catalog.sqlite";
  fs::path at(const std::string& name) const { return dir.path() / "photos" / name; }
  fs::path raw(const std::string& name) {
    ts::write(at(name), "raw photo bytes " + name);
    return at(name);
  }
  xmp::Result<xmp::Row> inspect(const fs::path& p) { return xmp::inspect(catalog, kScript, p.native()); }
  void mark(const fs::path& p, std::uint8_t rating, const std::string& label, std::int8_t pick = 0) {
    std::vector<store::Mark> m{{p.native(), rating, label, pick}};
    ASSERT_TRUE(store::save(catalog, m).has_value());
  }
  std::vector<fs::path> backups(const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder / ".kavro-backups"))
      for (auto& e : fs::directory_iterator(folder / ".kavro-backups")) out.push_back(e.path());
    return out;
  }
};

TEST(XmpInspect, Targets) {
  Shoot s;
  fs::create_directories(s.at(""));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("" = raw bytes)
    std::string photo;
    std::string target;  // expected target name, or the error
    bool error = false;
  };
  const std::string x = sidecar(" xmp:Rating=\"2\" xmp:Label=\"Blue\"");
  const std::vector<Case> cases = {
      {"no sidecar", {{"A.CR2", ""}}, "A.CR2", "A.xmp"},
      {"case of the stem ignored", {{"A.CR2", ""}, {"a.XMP", x}}, "A.CR2", "a.XMP"},
      {"two raws", {{"A.CR2", ""}, {"A.NEF", ""}}, "A.CR2", "AMBIGUOUS_SIDECAR", true},
      {"two raws with sidecar", {{"A.CR2", ""}, {"a.nef", ""}, {"A.xmp", x}}, "A.CR2", "AMBIGUOUS_SIDECAR", true},
      {"two sidecars", {{"A.CR2", ""}, {"A.xmp", x}, {"a.xmp", x}}, "A.CR2", "AMBIGUOUS_SIDECAR", true},
      {"dng and jpeg beside", {{"A.CR2", ""}, {"A.DNG", ""}, {"A.JPG", ""}}, "A.CR2", "A.xmp"},
      {"full name sidecar ignored", {{"A.CR2", ""}, {"A.CR2.xmp", x}}, "A.CR2", "A.xmp"},
      {"png", {{"p.png", "png"}}, "p.png", "METADATA_FORMAT_UNSUPPORTED", true},
      {"heic", {{"p.heic", ""}}, "p.heic", "METADATA_FORMAT_UNSUPPORTED", true},
      {"jpg holding a png", {{"p.jpg", "png"}}, "p.jpg", "FORMAT_SIGNATURE_MISMATCH", true},
      {"missing photo", {}, "gone.CR2", base::os_error(ENOENT), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s.at(""));
    fs::create_directories(s.at(""));
    for (const auto& [name, content] : c.files) {
      if (content == "png") ts::write_png(s.at(name), ts::solid(4, 4, {9, 9, 9}));
      else ts::write(s.at(name), content.empty() ? "raw " + name : content);
    }
    auto r = s.inspect(s.at(c.photo));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.target);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->target, (fs::canonical(s.at("")) / c.target).native());
    EXPECT_EQ(r->kind, "sidecar");
  }
}

TEST(XmpInspect, NewSyncedAndLinks) {
  Shoot s;
  auto photo = s.raw("B.NEF");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(base::dump(xmp::to_json(*r)),
            base::dump(xmp::to_json(xmp::Row{photo.native(), (fs::canonical(s.at("")) / "B.xmp").native(), "sidecar", "missing", 0, "none", "",
                                             "new", store::Mark{photo.native(), 0, "none", 0}, false})));
  ts::write(s.at("B.xmp"), sidecar(" xmp:Rating=\"3\" xmp:Label=\"Green\""));
  s.mark(photo, 3, "green", 1);
  r = s.inspect(photo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, "synced");
  EXPECT_EQ(r->label, "green");
  EXPECT_EQ(r->raw_label, "Green");
}

TEST(XmpInspect, LinksAndSizes) {
  Shoot s;
  auto photo = s.raw("C.ARW");
  fs::create_symlink(photo, s.at("L.ARW"));
  EXPECT_EQ(s.inspect(s.at("L.ARW")).error(), "SYMLINK_NOT_SUPPORTED");
  // A folder reached through a link: the target names the resolved folder.
  fs::create_directory_symlink(s.at(""), s.dir / "via");
  auto r = s.inspect(s.dir / "via" / "C.ARW");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->target, (fs::canonical(s.at("")) / "C.xmp").native());
  EXPECT_EQ(r->path, (s.dir / "via" / "C.ARW").native());

  ts::write(s.dir / "elsewhere.xmp", sidecar(""));
  fs::create_symlink(s.dir / "elsewhere.xmp", s.at("C.xmp"));
  EXPECT_EQ(s.inspect(photo).error(), "SYMLINK_NOT_SUPPORTED");
  fs::remove(s.at("C.xmp"));

  std::string big = sidecar(" xmp:Rating=\"4\"");
  big.resize(xmp::kMaxPacket, ' ');
  ts::write(s.at("C.xmp"), big);
  r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->rating, 4);
  ts::write(s.at("C.xmp"), big + " ");
  EXPECT_EQ(s.inspect(photo).error(), "XMP_TOO_LARGE");
}

// The embedded photos of every kind, with their JSON-visible type.
void make_embedded(const fs::path& p) {
  fs::create_directories(p.parent_path());
  auto ext = p.extension().native();
  if (ext == ".jpg") ts::write_jpeg(p, ts::solid(16, 16, {120, 130, 140}));
  else if (ext == ".tif") ts::write_tiff(p, ts::solid(16, 16, {120, 130, 140}));
  else fixtures::write_dng(fixtures::DngOptions{}, p);
}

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

// ExifTool's answer for a photo is kept by the photo's fingerprint: an
// unchanged photo is not read again, a changed one is, and a photo that
// changes during the read still fails the inspection.
TEST(XmpInspect, UnchangedPhotoIsNotReadAgain) {
  Shoot s;
  const fs::path photo = s.at("K.jpg"), grows = s.at("G.jpg");
  make_embedded(photo);
  make_embedded(grows);
  std::ofstream(grows, std::ios::app) << "g";  // content of its own
  const fs::path tool = s.dir / "tool";
  ts::write(tool, protocol_tool(R"PERL(
    open(my $r, '>>', "$0.reads"); print $r "x\n"; close $r;
    if ($rest[-1] =~ /G\.jpg$/) { open(my $g, '>>', $rest[-1]); print $g "z"; close $g; }
    print '[{"FileType":"JPEG","Rating":3}]', "\n";
)PERL"));
  auto reads = [&] {
    std::ifstream f(tool.native() + ".reads");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
  };
  const fs::path other_extension = s.at("K.jpeg"), other_name = s.at("C.jpg");
  enum class Before { nothing, change, copy, new_tool };
  struct Step {
    const char* name;
    fs::path photo;
    Before before;
    std::string outcome;  // the state, or the error
    int reads;
  };
  const std::vector<Step> steps = {
      {"first look", photo, Before::nothing, "conflict", 1},
      {"unchanged", photo, Before::nothing, "conflict", 1},
      {"changed", photo, Before::change, "conflict", 2},
      {"unchanged again", photo, Before::nothing, "conflict", 2},
      {"same bytes, another extension", other_extension, Before::copy, "conflict", 3},
      {"same bytes, another name", other_name, Before::copy, "conflict", 3},
      {"the tool replaced on disk", photo, Before::new_tool, "conflict", 4},
      {"changes while read", grows, Before::nothing, "EXTERNAL_CHANGE_RETRY", 5},
      {"changes while read, again", grows, Before::nothing, "EXTERNAL_CHANGE_RETRY", 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before == Before::change) std::ofstream(step.photo, std::ios::app) << "more";
    if (step.before == Before::copy) fs::copy_file(photo, step.photo);
    if (step.before == Before::new_tool) std::ofstream(tool, std::ios::app) << "\n# another version\n";
    auto r = xmp::inspect(s.catalog, tool, step.photo.native());
    EXPECT_EQ(r ? r->state : r.error(), step.outcome);
    if (r) {
      EXPECT_EQ(r->rating, 3);
    }
    EXPECT_EQ(reads(), step.reads);
  }
  EXPECT_EQ(starts(tool), 2);  // the replaced tool's successor answers for it
}

// An answer longer than a few kilobytes (a label of any length) is not kept:
// the photo is read each time, and the kept answers stay small together.
TEST(XmpInspect, LongAnswerIsNotKept) {
  Shoot s;
  const fs::path photo = s.at("L.jpg");
  make_embedded(photo);
  const fs::path tool = s.dir / "tool";
  ts::write(tool, protocol_tool(R"PERL(
    open(my $r, '>>', "$0.reads"); print $r "x\n"; close $r;
    print '[{"FileType":"JPEG","Rating":2,"Label":"', 'x' x 70000, '"}]', "\n";
)PERL"));
  for (int k = 0; k < 2; ++k) {
    auto r = xmp::inspect(s.catalog, tool, photo.native());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->raw_label.size(), 70000u);
  }
  std::ifstream f(tool.native() + ".reads");
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(f), {}, '\n'), 2);
}

// ExifTool leaves a photo whose XMP repeats a property unchanged, with only a
// warning: the write fails, nothing is written, and the warning says why.
TEST(XmpApply, RefusalCarriesTheWarning) {
  Shoot s;
  const fs::path photo = s.at("W.jpg");
  make_embedded(photo);
  const fs::path packet = s.dir / "dup.xmp";
  ts::write(packet, sidecar("").replace(sidecar("").find("/>"), 2, "><xmp:Rating>1</xmp:Rating><xmp:Rating>1</xmp:Rating></rdf:Description>"));
  ASSERT_TRUE(xmp::run(kScript, {"-overwrite_original", "-XMP<=" + packet.native(), photo.native()}).has_value());
  const std::string before = ts::bytes_of(photo);
  s.mark(photo, 4, "red");
  auto r = s.inspect(photo);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = xmp::apply(s.catalog, kScript, *r, "write");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().starts_with("XMP_VERIFY_FAILED: ")) << w.error();
  EXPECT_NE(w.error().find("Duplicate XMP property"), std::string::npos) << w.error();
  EXPECT_NE(w.error().find(fs::canonical(photo).native()), std::string::npos) << w.error();
  EXPECT_EQ(ts::bytes_of(photo), before);
  EXPECT_TRUE(s.backups(s.at("")).empty());
  EXPECT_FALSE(fs::exists(s.at(".kavro-backups")));  // nor the folder a backup would have needed
}

// A change during the write, to the staged copy while it is read back or to
// the photo itself while the copy is rewritten, publishes nothing and leaves
// no backup behind: what was verified or backed up is no longer what would
// be replaced.
TEST(XmpApply, ChangesDuringTheWrite) {
  struct Case {
    const char* name;
    const char* on_write;  // perl run by the tool after its write
    const char* on_read;   // perl run by the tool before it answers a read
    std::string photo_after;
  };
  const std::vector<Case> cases = {
      {"staged copy changes while read back", "", "append($rest[-1], 'z') if $rest[-1] =~ /kavro-stage/;", ""},
      {"photo changes while the copy is rewritten", "select(undef, undef, undef, 0.3); append($::photo, 'e');", "",
       "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot s;
    const fs::path photo = s.at("V.jpg");
    make_embedded(photo);
    const std::string before = ts::bytes_of(photo);
    s.mark(photo, 4, "red");
    const fs::path tool = s.dir / "tool";
    ts::write(tool, protocol_tool(std::string(R"PERL(
    sub append { open(my $f, '>>', $_[0]); print $f $_[1]; close $f; }
    $::photo = ')PERL") + photo.native() + R"PERL(';
    if (grep { $_ eq '-overwrite_original' } @rest) {
      for (@rest) { $::rating = $1 if /^-XMP-xmp:Rating=(.*)$/; $::label = $1 if /^-XMP-xmp:Label=(.*)$/; }
      append($rest[-1], 'w');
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
    EXPECT_TRUE(ts::bytes_of(photo) == before + c.photo_after) << "the photo was replaced";
    EXPECT_FALSE(fs::exists(s.at(".kavro-backups")));
    auto again = xmp::inspect(s.catalog, tool, photo.native());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->backup) << "a backup recorded for a write that did not happen";
    for (const auto& e : fs::directory_iterator(s.at("")))
      EXPECT_FALSE(e.path().filename().native().starts_with(".kavro-stage-")) << e.path();
  }
}

// Every sidecar form we write is read by exiv2 (the library behind most
// Linux photo tools) and by ExifTool, and exiv2 still sees everything else.
TEST(XmpReaders, Exiv2AndExifToolReadWhatWeWrite) {
  const std::string ns = "xmlns:rdf=\"" + std::string(xmp::kRdfNs) + "\"";
  const std::string lightroom =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF " +
      ns + ">\n  <rdf:Description rdf:about=\"\"\n    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n    tiff:Make=\"Maker\" tiff:Model=\"Body\" exif:ExposureTime=\"1/250\"\n"
      "    crs:Version=\"15.0\" crs:Exposure2012=\"+0.35\" crs:Contrast2012=\"+12\">\n"
      "   <dc:subject><rdf:Bag><rdf:li>wedding</rdf:li><rdf:li>church</rdf:li></rdf:Bag></dc:subject>\n"
      "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  const std::string elements = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF " + ns +
                               "><rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(xmp::kXmpNs) +
                               "\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"><tiff:Make>Maker</tiff:Make>"
                               "<xmp:Rating>2</xmp:Rating></rdf:Description></rdf:RDF></x:xmpmeta>";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {{"new sidecar", xmp::empty_packet()}, {"Lightroom-style", lightroom},
                                   {"properties as elements", elements}};
  ts::TempDir t;
  auto tool = [](std::vector<std::string> argv) {
    auto r = base::run(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    return r.out;
  };
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path before = t / "before.xmp", after = t / "after.xmp";
    ts::write(before, c.text);
    auto patched = xmp::patch(c.text, 4, "Green");
    ASSERT_TRUE(patched.has_value()) << patched.error();
    ts::write(after, *patched);
    const std::string listed = tool({"/usr/bin/exiv2", "-px", after.native()});
    EXPECT_NE(listed.find("Xmp.xmp.Rating                               XmpText     1  4"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Xmp.xmp.Label                                XmpText     5  Green"), std::string::npos) << listed;
    const std::string listed_before = tool({"/usr/bin/exiv2", "-px", before.native()});
    EXPECT_GE(lines(listed), lines(listed_before) + 1);
    if (c.text == lightroom) {
      EXPECT_NE(listed.find("Xmp.crs.Exposure2012"), std::string::npos) << listed;
    }
    Json read = Json::parse(tool({"/usr/bin/perl", kScript.native(), "-j", "-n", "-XMP-xmp:Rating", "-XMP-xmp:Label",
                                  after.native()}));
    EXPECT_EQ(read[0]["Rating"], 4);
    EXPECT_EQ(read[0]["Label"], "Green");
  }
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

TEST(XmpHeadless, InspectThroughTheDriver) {
  ts::TempDir t;
  fs::create_directories(t / "home");
  ts::write(t / "K.CR3", "raw");
  ts::write(t / "K.xmp", sidecar(" xmp:Rating=\"2\" xmp:Label=\"Yellow\""));
  Json request = {{"id", 1}, {"cmd", "metadata_inspect"}, {"args", {{"path", (t / "K.CR3").native()}}}};
  auto ran = ts::run_in_home({ts::driver_program(), "--headless"}, t / "home", base::dump(request) + "\n");
  ASSERT_EQ(ran.status, 0) << ran.out;
  Json reply;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);)
    if (auto j = Json::parse(line, nullptr, false); j.is_object() && j.value("id", 0) == 1) reply = j;
  ASSERT_EQ(reply["ok"], true) << ran.out;
  EXPECT_EQ(reply["value"]["rating"], 2);
  EXPECT_EQ(reply["value"]["label"], "yellow");
  EXPECT_EQ(reply["value"]["state"], "conflict");
  EXPECT_EQ(reply["value"]["target"], (fs::canonical(t.path()) / "K.xmp").native());
}

}  // namespace
