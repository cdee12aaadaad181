// What the XMP sync suites share: the build's ExifTool, sidecar texts, a
// stand-in for ExifTool's long-lived mode, and a folder of photos with a
// catalogue beside it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/dng.hpp"
#include "library/store.hpp"
#include "support/fixture_images.hpp"
#include "support/harness.hpp"
#include "sync/xmp.hpp"

namespace fs = std::filesystem;
namespace ts = testing_support;

namespace xmp_suite {

inline const fs::path kScript = fs::path(KAVRO_BUILD_DIR) / "exiftool" / "exiftool";

inline std::string sidecar(const std::string& attrs) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"" + std::string(xmp::kRdfNs) +
         "\">\n  <rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(xmp::kXmpNs) + "\"" + attrs +
         "/>\n </rdf:RDF>\n</x:xmpmeta>\n";
}

// A perl script standing in for ExifTool in its long-lived mode: reads
// argument lines (plain or escaped) from standard input and answers each
// "-executeN" with `answer` (perl code run with @args holding the command's
// arguments and $n its number), the "-echo4" text on standard error with
// the status, and "{readyN}". Counts its starts in "<script>.starts".
inline std::string protocol_tool(const std::string& answer) {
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

inline int starts(const fs::path& script) {
  std::ifstream f(script.native() + ".starts");
  return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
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

// The embedded photos of every kind, with their JSON-visible type.
inline void make_embedded(const fs::path& p) {
  fs::create_directories(p.parent_path());
  auto ext = p.extension().native();
  if (ext == ".jpg") ts::write_jpeg(p, ts::solid(16, 16, {120, 130, 140}));
  else if (ext == ".tif") ts::write_tiff(p, ts::solid(16, 16, {120, 130, 140}));
  else fixtures::write_dng(fixtures::DngOptions{}, p);
}

}  // namespace xmp_suite
