// glimmet: the native preview tool on Linux, built on libvips.
//
//   glimmet SOURCE OUTPUT.jpg SIZE     writes an upright JPEG (quality 75, no
//                                      metadata) whose longer edge is at most
//                                      SIZE; never enlarges
//   glimmet SOURCE unused metadata     prints one metadata record as JSON
//
// It reads the still-image formats libvips has loaders for (HEIC/HEIF, AVIF,
// WebP, JPEG, PNG, TIFF, GIF, JPEG 2000, JPEG XL). Camera raw files are
// refused, by extension and by signature, and only an allow-list of loaders
// is used, so no raw converter or ImageMagick delegate ever decodes one: raw
// files belong to the raw tool. Exit status 0 on success; otherwise a
// one-line text on standard error and status 1 (2 for a bad command line).
//
// The photo is read by a confined child (see native/confine): it opens the
// photo, starts libvips and locks itself before any pixel is read, and
// writes the JPEG into memory; this process then writes the output file.
// A child killed by the filter ends this process by the same signal.
#include <libexif/exif-data.h>
#include <malloc.h>
#include <vips/vips.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

#include "confine.hpp"
#include "heif_grid.hpp"

namespace {

int fail(const std::string& text, int status = 1) {
  std::fprintf(stderr, "glimmet: %s\n", text.c_str());
  return status;
}

std::string vips_failure(const char* what) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text.empty() ? std::string(what) : text;
}

std::string lower_extension(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

const std::set<std::string> kRawExtensions = {
    "nef", "nrw", "cr3", "cr2", "crw", "arw", "sr2", "srf", "raf", "rw2", "raw", "orf", "ori", "rwl", "dng",
    "pef", "ptx", "3fr", "fff", "iiq", "cap", "mos", "x3f", "srw", "dcr", "kdc", "k25", "mrw", "erf", "mef"};

// Raw formats that announce themselves in their first bytes.
bool raw_signature(const std::string& path) {
  int fd = confine::open_regular(path.c_str());
  if (fd < 0) return false;  // the loader reports the failure
  unsigned char h[16] = {0};
  ssize_t n = ::read(fd, h, sizeof h);
  ::close(fd);
  if (n < 4) return false;
  auto at = [&](std::size_t off, const char* magic, std::size_t len) {
    return static_cast<std::size_t>(n) >= off + len && std::memcmp(h + off, magic, len) == 0;
  };
  return at(0, "FUJIFILMCCD-RAW", 15) || at(0, "FOVb", 4) || at(0, "\0MRM", 4) || at(6, "HEAPCCDR", 8) ||
         (at(4, "ftyp", 4) && at(8, "crx ", 4)) || at(0, "IIU\0", 4) || at(0, "IIRO", 4) || at(0, "IIRS", 4) ||
         at(0, "MMOR", 4);
}

// The loaders glimmet trusts with a photo (they read from the opened file).
const std::set<std::string> kLoaders = {
    "VipsForeignLoadJpegSource", "VipsForeignLoadPngSource",  "VipsForeignLoadSpngSource",
    "VipsForeignLoadWebpSource", "VipsForeignLoadHeifSource", "VipsForeignLoadTiffSource",
    "VipsForeignLoadNsgifSource", "VipsForeignLoadGifSource", "VipsForeignLoadJp2kSource",
    "VipsForeignLoadJxlSource",
};

bool camera_raw(const std::string& path) {
  return kRawExtensions.count(lower_extension(path)) || raw_signature(path);
}

// Nothing on success, else the refusal text.
std::optional<std::string> refuse(const std::string& path, VipsSource* source) {
  std::string ext = lower_extension(path);
  const char* loader = vips_foreign_find_load_source(source);
  if (!loader) return vips_failure("unsupported image format");
  std::string name = loader;
  if (!kLoaders.count(name)) return "unsupported image format (" + name + "): " + path;
  // A TIFF-structured file under another name may well be a raw file.
  if (name == "VipsForeignLoadTiffSource" && ext != "tif" && ext != "tiff")
    return "TIFF-structured file without a TIFF extension is not read here: " + path;
  return std::nullopt;
}

// A HEIF or AVIF file's grids and overlays must be within the bounds before
// any tile is decoded (see heif_grid.hpp).
std::optional<std::string> refuse_grid(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  return heif::grid_refusal(static_cast<std::uint64_t>(st.st_size), [fd](std::uint64_t at, std::uint8_t* out,
                                                                                 std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
      if (got <= 0) return false;
      out += got;
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  });
}

int thumbnail(const std::string& path, int fd, VipsSource* source, VipsTarget* target, unsigned long size) {
  if (auto why = refuse(path, source)) return fail(*why);
  if (std::string(vips_foreign_find_load_source(source)) == "VipsForeignLoadHeifSource")
    if (auto why = refuse_grid(fd)) return fail(*why + ": " + path);

  VipsImage* thumb = nullptr;
  // The loader is told to fail on damaged data through its option string.
  // So a JPEG cut short is refused here as by the JPEG library, and the
  // preview chain does not start this tool for one.
  if (vips_thumbnail_source(source, &thumb, static_cast<int>(size), "size", VIPS_SIZE_DOWN, "fail_on",
                            VIPS_FAIL_ON_ERROR, "option_string", "fail_on=error", nullptr))
    return fail(vips_failure("cannot make the preview"));
  VipsImage* image = thumb;
  // Transparency is dropped, not composited.
  if (vips_image_hasalpha(image)) {
    VipsImage* opaque = nullptr;
    if (vips_extract_band(image, &opaque, 0, "n", image->Bands - 1, nullptr)) {
      g_object_unref(image);
      return fail(vips_failure("cannot drop transparency"));
    }
    g_object_unref(image);
    image = opaque;
  }
  if (image->Type != VIPS_INTERPRETATION_sRGB && image->Type != VIPS_INTERPRETATION_B_W) {
    VipsImage* rgb = nullptr;
    if (vips_colourspace(image, &rgb, VIPS_INTERPRETATION_sRGB, nullptr)) {
      g_object_unref(image);
      return fail(vips_failure("cannot convert to sRGB"));
    }
    g_object_unref(image);
    image = rgb;
  }
  // Pixels are computed while the JPEG is written, so a damaged source can
  // fail half way: the output file is written only after a success.
  int rc = vips_jpegsave_target(image, target, "Q", 75, "strip", TRUE, nullptr);
  g_object_unref(image);
  if (rc) return fail(vips_failure("cannot write the JPEG"));
  return 0;
}

// ---- metadata

// First string of an ASCII entry, without trailing NULs.
std::string ascii(ExifEntry* e) {
  if (!e || e->format != EXIF_FORMAT_ASCII || !e->data || e->size == 0) return "";
  std::size_t n = 0;
  while (n < e->size && e->data[n]) ++n;
  return std::string(reinterpret_cast<const char*>(e->data), n);
}

// First component of an unsigned numeric entry.
std::optional<double> number(ExifEntry* e, ExifByteOrder order) {
  if (!e || !e->data || e->components == 0) return std::nullopt;
  switch (e->format) {
    case EXIF_FORMAT_BYTE: return double(e->data[0]);
    case EXIF_FORMAT_SHORT: return double(exif_get_short(e->data, order));
    case EXIF_FORMAT_LONG: return double(exif_get_long(e->data, order));
    case EXIF_FORMAT_RATIONAL: {
      ExifRational r = exif_get_rational(e->data, order);
      return double(r.numerator) / double(r.denominator);
    }
    default: return std::nullopt;
  }
}

std::string trim(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

nlohmann::ordered_json optional_number(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

int metadata(const std::string& path, VipsSource* source) {
  if (auto why = refuse(path, source)) return fail(*why);
  VipsImage* image = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) return fail(vips_failure("cannot read the image"));

  std::string camera, lens, captured;
  std::optional<double> iso, aperture, exposure;
  const void* blob = nullptr;
  std::size_t blob_size = 0;
  if (vips_image_get_typeof(image, VIPS_META_EXIF_NAME) &&
      vips_image_get_blob(image, VIPS_META_EXIF_NAME, &blob, &blob_size) == 0 && blob_size > 0) {
    ExifData* ed = exif_data_new();
    if (ed) {
      exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
      exif_data_load_data(ed, static_cast<const unsigned char*>(blob), static_cast<unsigned>(blob_size));
      ExifByteOrder order = exif_data_get_byte_order(ed);
      ExifContent* ifd0 = ed->ifd[EXIF_IFD_0];
      ExifContent* exif = ed->ifd[EXIF_IFD_EXIF];
      camera = trim(ascii(exif_content_get_entry(ifd0, EXIF_TAG_MAKE)) + " " +
                    ascii(exif_content_get_entry(ifd0, EXIF_TAG_MODEL)));
      lens = ascii(exif_content_get_entry(exif, static_cast<ExifTag>(0xA434)));
      iso = number(exif_content_get_entry(exif, EXIF_TAG_ISO_SPEED_RATINGS), order);
      aperture = number(exif_content_get_entry(exif, EXIF_TAG_FNUMBER), order);
      exposure = number(exif_content_get_entry(exif, EXIF_TAG_EXPOSURE_TIME), order);
      std::string when = ascii(exif_content_get_entry(exif, EXIF_TAG_DATE_TIME_ORIGINAL));
      if (when.size() >= 19) {
        std::string date = when.substr(0, 10);
        for (auto& c : date)
          if (c == ':') c = '-';
        captured = date + "T" + when.substr(11, 8);
      }
      exif_data_unref(ed);
    }
  }
  nlohmann::ordered_json record;
  record["camera"] = camera;
  record["lens"] = lens;
  record["iso"] = optional_number(iso);
  record["aperture"] = optional_number(aperture);
  record["exposure"] = optional_number(exposure);
  record["capturedAt"] = captured;
  record["width"] = static_cast<std::uint32_t>(vips_image_get_width(image));
  record["height"] = static_cast<std::uint32_t>(vips_image_get_height(image));
  record["source"] = "libvips";
  g_object_unref(image);
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the record");
}

// libvips' warnings ("error in tile ...") would bury the one failure line
// the caller keeps from standard error.
void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}


// The child: opens the photo, starts libvips, locks itself, then reads.
int work(const std::string& argv0, const std::string& path, bool meta, unsigned long size, int output) {
  int fd = confine::open_regular(path.c_str());
  if (fd < 0) return fail(path + ": " + (errno == EINVAL ? "not a regular file" : std::strerror(errno)));
  // Few malloc arenas: each reserves address space the limit counts.
  mallopt(M_ARENA_MAX, 4);
  // Large images stay in memory (under the limit below): no temporary file
  // can be made once locked.
  ::setenv("VIPS_DISC_THRESHOLD", "2g", 1);
  if (VIPS_INIT(argv0.c_str())) return fail(vips_failure("cannot start libvips"));
  vips_cache_set_max(0);
  // One worker thread: with several, whether an error in the last strips of
  // a damaged photo (a JPEG cut short) reaches the writer depends on which
  // thread gets there first, so the same bytes were shown or refused at
  // random. The application makes several previews at once anyway.
  vips_concurrency_set(1);
  g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), quiet, nullptr);
  VipsSource* source = vips_source_new_from_descriptor(fd);
  VipsTarget* target = meta ? nullptr : vips_target_new_to_descriptor(output);
  if (!source || (!meta && !target)) return fail(vips_failure("cannot start libvips"));
  // libvips refuses decodes over its own limits; the address space gets
  // eight times the 256 MiB the in-process decoders may use, and the JPEG
  // written at most 256 MiB.
  constexpr uint64_t MiB = 1024 * 1024;
  if (!confine::lock({8 * 256 * MiB, 256 * MiB})) return 1;
  int rc = meta ? metadata(path, source) : thumbnail(path, fd, source, target, size);
  if (target) g_object_unref(target);
  g_object_unref(source);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: glimmet SOURCE OUTPUT.jpg SIZE | glimmet SOURCE unused metadata", 2);
  std::string source = argv[1], output = argv[2], third = argv[3];
  const bool meta = third == "metadata";
  // Decided before libvips starts: its start-up costs more than the test.
  if (camera_raw(source)) return fail("camera raw files are not read here: " + source);
  unsigned long size = 0;
  if (!meta) {
    char* end = nullptr;
    errno = 0;
    size = std::strtoul(third.c_str(), &end, 10);
    if (third.empty() || *end || errno || size == 0 || size > 100000) return fail("invalid size: " + third, 2);
  }

  confine::Outcome child;
  if (!confine::run([&](int out) { return work(argv[0], source, meta, size, out); }, child)) return 1;
  if (child.signal) confine::end_by(child.signal);
  if (child.status != 0) return child.status;
  if (!meta) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = out >= 0 && confine::copy(child.output, out);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok) {
      std::string text = std::strerror(errno);
      if (out >= 0) ::unlink(output.c_str());
      return fail("cannot write the JPEG: " + text);
    }
    return 0;
  }
  return confine::copy(child.line, STDOUT_FILENO) ? 0 : fail("cannot write the record");
}
