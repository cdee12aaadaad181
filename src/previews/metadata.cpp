#include "previews/metadata.hpp"

#include <atomic>
#include <charconv>
#include <thread>
#include <vector>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unistd.h>

#include "base/fields.hpp"
#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "library/formats.hpp"
#include "previews/headers.hpp"
#include "previews/ifd.hpp"
#include "previews/preview.hpp"

namespace metadata {

// ---------------------------------------------------------------------------
// Written form

base::OJson to_json(const Metadata& m) {
  auto number = [](const std::optional<double>& v) -> base::OJson {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
  };
  base::OJson j = base::OJson::object();
  j["camera"] = base::lossy_utf8(m.camera);
  j["lens"] = base::lossy_utf8(m.lens);
  j["iso"] = number(m.iso);
  j["aperture"] = number(m.aperture);
  j["exposure"] = number(m.exposure);
  j["capturedAt"] = base::lossy_utf8(m.capturedAt);
  j["width"] = m.width;
  j["height"] = m.height;
  j["source"] = base::lossy_utf8(m.source);
  return j;
}

std::string write(const Metadata& m) { return base::dump(to_json(m)); }

// ---------------------------------------------------------------------------
// Read form: the strict reader, member by member, so that a member's fault is
// reported before anything after it is read.

namespace {

using base::strict::Fault;
using base::strict::Result;
using base::strict::Value;

// One known member's value into the record; `reader` is just past it.
Result<void> take(const std::string& key, const Value& v, const base::strict::Reader& reader, Metadata& m) {
  std::string* text = nullptr;
  std::optional<double>* number = nullptr;
  std::uint32_t* dim = nullptr;
  if (key == "camera") text = &m.camera;
  else if (key == "lens") text = &m.lens;
  else if (key == "capturedAt") text = &m.capturedAt;
  else if (key == "source") text = &m.source;
  else if (key == "iso") number = &m.iso;
  else if (key == "aperture") number = &m.aperture;
  else if (key == "exposure") number = &m.exposure;
  else if (key == "width") dim = &m.width;
  else if (key == "height") dim = &m.height;
  else return {};
  if (text) {
    auto r = base::strict::text(v);
    if (!r) return std::unexpected(r.error());
    *text = std::move(*r);
    return {};
  }
  if (number) {
    if (v.kind == Value::Kind::Null) {
      number->reset();
      return {};
    }
    if (v.kind != Value::Kind::Number) return base::strict::wrong_type(v, base::fields::kF64);
    const std::string& t = v.text;
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      if (t.find_first_of("eE") != std::string::npos && t.find("e-") == std::string::npos &&
          t.find("E-") == std::string::npos)
        return std::unexpected(Fault{"number out of range", v.end});
      d = 0;
    } else if (ec != std::errc() || p != t.data() + t.size()) {
      return reader.fail("invalid number");
    }
    if (!std::isfinite(d)) return std::unexpected(Fault{"number out of range", v.end});
    *number = d;
    return {};
  }
  auto n = base::strict::whole<std::uint32_t>(v);
  if (!n) return std::unexpected(n.error());
  *dim = *n;
  return {};
}

Result<Metadata> read_record(std::string_view text) {
  base::strict::Reader reader(text, {.max_depth = 128, .literals = base::strict::Literals::Letter});
  reader.skip_space();
  if (reader.at_end() || reader.peek() != '{') {
    auto v = reader.value();
    if (!v) return std::unexpected(v.error());
    return base::strict::wrong_type(*v, "struct Metadata");
  }
  Metadata m;
  std::set<std::string> seen;
  auto r = reader.members([&](std::string key, std::size_t key_end) -> Result<void> {
    if (!seen.insert(key).second) return std::unexpected(Fault{base::fields::duplicate_field(key), key_end});
    auto v = reader.value();
    if (!v) return std::unexpected(v.error());
    return take(key, *v, reader, m);
  });
  if (!r) return std::unexpected(r.error());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return m;
}

}  // namespace

std::expected<Metadata, std::string> parse(std::string_view text) {
  const std::string clean = base::lossy_utf8(text);
  auto m = read_record(clean);
  if (!m) return std::unexpected(base::strict::located(clean, m.error()));
  // A capture time that is not a date (a tool's or an older cache file's
  // blank one) counts as none.
  if (!is_capture_time(m->capturedAt)) m->capturedAt.clear();
  return std::move(*m);
}

// ---------------------------------------------------------------------------
// Reading a photo file in place

namespace {

// Unicode white space at both ends, as the UTF-8 text holds it.
std::string trim_unicode(const std::string& s) {
  auto space_at = [&](size_t i, bool backward) -> size_t {
    // Returns the byte length of a white-space character ending (backward)
    // or starting (forward) at i, 0 when there is none.
    static const char* kSpaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                    "\xE3\x80\x80"};
    for (const char* sp : kSpaces) {
      size_t n = std::strlen(sp);
      if (backward) {
        if (i >= n && s.compare(i - n, n, sp) == 0) return n;
      } else {
        if (s.size() - i >= n && s.compare(i, n, sp) == 0) return n;
      }
    }
    return 0;
  };
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_at(b, false);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_at(e, true);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// True when a character of `s` starts at byte `i`, or `i` is at or past its
// end: whole characters (or maximal ill-formed subparts) taken from the start
// land on it.
bool boundary(std::string_view s, size_t i) {
  size_t at = 0;
  while (at < i && at < s.size()) at += base::utf8_step(s, at).length;
  return at == i || i >= s.size();
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> header_dimensions(const fs::path& photo) {
  // The usual names and the variants; not the rare spellings ("jpe").
  const auto named = formats::kind_by_name(photo);
  std::expected<headers::Dimensions, std::string> (*reader)(const headers::Bytes&) = nullptr;
  if (named.spelling != formats::Spelling::Rare) {
    if (named.kind == formats::Kind::Jpeg) reader = headers::jpeg_size;
    else if (named.kind == formats::Kind::Png) reader = headers::png_size;
    else if (named.kind == formats::Kind::Tiff) reader = headers::tiff_size;
    else if (named.kind == formats::Kind::Pnm) reader = headers::pnm_size;
  }
  headers::File f;
  if (!reader || !f.open(photo)) return {0, 0};
  return reader(headers::Bytes::of(f)).value_or(headers::Dimensions{0, 0});
}

bool is_capture_time(std::string_view t) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return false;
  }
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
  return number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 60;
}

std::string camera_name(const std::string& make_text, const std::string& model_text) {
  const std::string make = trim_unicode(make_text), model = trim_unicode(model_text);
  const std::string brand = make.substr(0, make.find(' '));
  // A model that repeats the brand names the camera alone; "Canon" does not
  // begin "Canonet 28" (the brand is a whole word of the model). The case
  // is ASCII's in every locale ("NIKON" repeats "Nikon" in Turkish too).
  const bool repeats = !brand.empty() && model.size() >= brand.size() &&
                       base::ascii_lower(std::string_view(model).substr(0, brand.size())) == base::ascii_lower(brand) &&
                       (model.size() == brand.size() || model[brand.size()] == ' ');
  if (make.empty() || repeats) return model.empty() ? make : model;
  return model.empty() ? make : make + " " + model;
}

std::string capture_time(std::string_view t) {
  // A cut inside a multi-byte character has no meaning: no capture time.
  if (t.size() < 19 || !boundary(t, 10) || !boundary(t, 11) || !boundary(t, 19)) return {};
  std::string out(t.substr(0, 10));
  for (auto& c : out)
    if (c == ':') c = '-';
  out += 'T';
  out += t.substr(11, 8);
  // Cameras without a clock write blanks or zeros: no capture time either.
  return is_capture_time(out) ? out : std::string();
}

namespace {

// The photo's own EXIF block read as far as the Exif IFD: IFD0's entries
// of `primary_tags` and the Exif IFD's of `exif_tags` (none where IFD0 has
// no pointer to it). The reader may read from `f`, which must outlive it.
// Error: no block, or a damaged one.
struct ExifDirectories {
  ifd::Reader tiff;
  ifd::Entries primary, exif;
};
std::expected<ExifDirectories, std::string> exif_directories(const headers::File& f,
                                                             std::vector<std::uint16_t> primary_tags,
                                                             const std::vector<std::uint16_t>& exif_tags) {
  auto block = headers::exif_block(f);
  if (!block) return std::unexpected(block.error());
  ExifDirectories d{ifd::Reader(std::move(*block)), {}, {}};
  auto ifd0 = d.tiff.header();
  if (!ifd0) return std::unexpected(ifd0.error());
  primary_tags.push_back(0x8769);
  if (*ifd0 != 0) {
    if (auto r = d.tiff.directory(*ifd0, primary_tags, d.primary); !r) return std::unexpected(r.error());
  }
  if (const ifd::Entry* p = ifd::find(d.primary, 0x8769)) {
    if ((p->type != 4 && p->type != 13) || p->count != 1)
      return std::unexpected(std::string("invalid EXIF data: bad Exif IFD pointer"));
    unsigned char b[4];
    if (auto r = d.tiff.read(p->offset, b, 4); !r) return std::unexpected(r.error());
    if (auto r = d.tiff.directory(d.tiff.u32(b), exif_tags, d.exif); !r) return std::unexpected(r.error());
  }
  return d;
}

}  // namespace

std::expected<Metadata, std::string> raster(const fs::path& photo) {
  using ifd::find;
  using ifd::number_of;
  using ifd::text_of;
  Metadata m;
  {
    headers::File f;
    if (auto r = f.open(photo); !r) return std::unexpected(r.error());
    auto dirs = exif_directories(f, {0x010F, 0x0110}, {0x9003, 0xA434, 0x8827, 0x829D, 0x829A});
    if (!dirs) return std::unexpected(dirs.error());
    const auto& [tiff, primary, exif] = *dirs;
    auto make = text_of(tiff, find(primary, 0x010F));
    auto model = text_of(tiff, find(primary, 0x0110));
    auto taken = text_of(tiff, find(exif, 0x9003));
    auto lens = text_of(tiff, find(exif, 0xA434));
    auto iso = number_of(tiff, find(exif, 0x8827));
    auto aperture = number_of(tiff, find(exif, 0x829D));
    auto exposure = number_of(tiff, find(exif, 0x829A));
    for (auto* r : {&make, &model, &taken, &lens})
      if (!*r) return std::unexpected(r->error());
    for (auto* r : {&iso, &aperture, &exposure})
      if (!*r) return std::unexpected(r->error());
    m.camera = camera_name(*make, *model);
    m.lens = *lens;
    m.capturedAt = capture_time(*taken);
    m.iso = *iso;
    m.aperture = *aperture;
    m.exposure = *exposure;
  }
  auto [w, h] = header_dimensions(photo);
  m.width = w;
  m.height = h;
  m.source = "EXIF";
  return m;
}

// ---------------------------------------------------------------------------
// The sources in order

fs::path cache_file(const fs::path& cache, const std::string& key) {
  std::string stem = key;
  if (stem.size() >= 3 && stem.compare(stem.size() - 3, 3, "jpg") == 0) stem.resize(stem.size() - 3);
  return cache / (stem + "exif.json");
}

fs::path temporary_file(const fs::path& cache_file) {
  fs::path tmp = cache_file;
  tmp.replace_extension(std::to_string(::getpid()) + ".tmp");
  return tmp;
}

namespace {

// A tool's record, kept through the temporary file; failures are ignored.
void store(const fs::path& file, const Metadata& m) {
  const fs::path tmp = temporary_file(file);
  if (!base::write_file(tmp, write(m))) return;
  (void)::rename(tmp.c_str(), file.c_str());
}

// A photo named as a JPEG whose first bytes are a JPEG's.
bool plain_jpeg(const fs::path& photo) {
  if (!formats::is_jpeg(photo)) return false;
  auto found = formats::detect(photo);
  return found && found->signature == "jpeg" && !found->raw_candidate;
}

// A tool's standard output: one record in the read form.
std::expected<Metadata, std::string> from_tool(const std::string& out, const fs::path& file) {
  auto m = parse(out);
  if (!m) return std::unexpected(m.error());
  store(file, *m);
  return m;
}

}  // namespace

std::expected<Metadata, std::string> read(const fs::path& photo, const fs::path& cache, const fs::path& glimmet) {
  auto key = preview::key(photo, 400);
  if (!key) return std::unexpected(key.error());
  const fs::path file = cache_file(cache, *key);

  if (auto text = base::read_file(file)) {
    if (auto m = parse(*text)) return m;
  }

  // A JPEG, by its name and by its first bytes, is no file the raw tool
  // opens: it would only start a process to refuse it. Its camera facts
  // come from its own EXIF block here, as the capture dates do.
  if (!plain_jpeg(photo)) {
    const fs::path tessary = glimmet.parent_path() / "tessary";
    if (auto out = preview::query(tessary, photo, "metadata", kToolTimeout))
      return from_tool(*out, file);
  }

  if (auto m = raster(photo)) {
    (void)base::write_file(file, write(*m));
    return m;
  }

  auto out = preview::query(glimmet, photo, "metadata", kToolTimeout);
  if (!out) return std::unexpected(out.error());
  return from_tool(*out, file);
}

namespace {

// The capture time in the photo's own EXIF block alone: IFD0's pointer to
// the Exif IFD and its DateTimeOriginal, nothing else read. Error: no block,
// or a damaged one.
std::expected<std::string, std::string> exif_capture_time(const fs::path& photo) {
  headers::File f;
  if (auto r = f.open(photo); !r) return std::unexpected(r.error());
  auto dirs = exif_directories(f, {}, {0x9003});
  if (!dirs) return std::unexpected(dirs.error());
  auto taken = ifd::text_of(dirs->tiff, ifd::find(dirs->exif, 0x9003));
  if (!taken) return std::unexpected(taken.error());
  return capture_time(*taken);
}

}  // namespace

std::vector<std::string> capture_times(const std::vector<std::string>& photos, const fs::path& cache,
                                       const fs::path& glimmet) {
  std::vector<std::string> out(photos.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < photos.size();) {
      // Cut short at a NUL byte, the path would name another file.
      if (base::has_nul(photos[i])) continue;
      const fs::path photo = photos[i];
      // What photo_metadata already answered (its cache file) wins, so a
      // photo sorts by the date its info panel shows.
      if (auto key = preview::key(photo, 400)) {
        if (auto text = base::read_file(cache_file(cache, *key))) {
          if (auto m = parse(*text)) {
            out[i] = m->capturedAt;
            continue;
          }
        }
      }
      auto t = exif_capture_time(photo);
      if (t) {
        out[i] = *t;
        continue;
      }
      // A photo of a known kind without an EXIF block has no date the tools
      // could find either. Other failures (raws in containers of their own,
      // damaged blocks) go to the tools, as photo_metadata asks them.
      if (t.error() == headers::kNoExif) continue;
      if (auto m = read(photo, cache, glimmet)) out[i] = m->capturedAt;
    }
  };
  // Reading is mostly waiting for the disk: more readers than cores keep
  // it busy on a cold cache.
  const std::size_t n = std::min<std::size_t>(photos.size(), 8);
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < n; ++k) {
    try {
      threads.emplace_back(worker);
    } catch (...) {
      break;  // fewer readers: the ones started (and this thread) do the rest
    }
  }
  worker();
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace metadata
