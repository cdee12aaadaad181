/*
 * Prepares photos for a print layout: a review measures the photos and the space needed, and an
 * export then produces the list of files to place. Raw photos become full-size JPEG working
 * copies, each with a JSON record beside it; other photos are referenced where they lie. The
 * review must come first, because the export takes its rows, destination and space estimate from
 * it and checks them against the same plan. One export runs at a time under a process-wide lock,
 * and two atomic flags let other threads end it early.
 */
#include "layout/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "base/fields.hpp"
#include "base/hash.hpp"
#include "base/fs.hpp"
#include "base/publish.hpp"
#include "base/unique_fd.hpp"
#include "layout/codes.hpp"
#include "library/formats.hpp"
#include "previews/headers.hpp"
#include "previews/ifd.hpp"
#include "previews/imaging.hpp"
#include "previews/jpeg_glue.hpp"
#include "previews/preview.hpp"
#include "transfer/files.hpp"

namespace layout_export {

// Held for the whole of an export. It guards no data, only the rule that a single export runs.
base::PoisonMutex LOCK;
// Looked at only between photos, so the photo in progress is finished first.
std::atomic<bool> STOP{false};
// Looked at between photos, after a raw decode and while a finished copy is being published, so it
// acts sooner than STOP.
std::atomic<bool> CANCEL{false};

void wait_idle() {
  // The flag is set before waiting, so a running export ends early instead of working through its
  // remaining photos. The lock is released again on return, and the flag stays set until the next
  // export clears it.
  CANCEL.store(true);
  auto guard = LOCK.lock_anyway();
}

namespace {

template <class T = void>
std::unexpected<std::string> fail(std::string text) {
  // An unexpected string converts to each expected type used here, so one helper serves functions
  // with different results.
  return std::unexpected(std::move(text));
}

// For progress and error texts only; files are opened through the original path, whose bytes may
// not be valid UTF-8.
std::string file_name_text(const fs::path& p) { return base::lossy_utf8(p.filename().native()); }

}  // namespace

// ---------------------------------------------------------------- records

base::OJson to_json(const Options& o) {
  // The keys are the ones read_options asks for, so options sent out with a review can be read
  // back.
  base::OJson j = base::OJson::object();
  j["destination"] = o.destination;
  j["widthCm"] = o.widthCm;
  j["heightCm"] = o.heightCm;
  j["dpi"] = o.dpi;
  return j;
}

base::OJson to_json(const Row& r) {
  base::OJson j = base::OJson::object();
  j["source"] = r.source;
  j["width"] = r.width;
  j["height"] = r.height;
  j["requiredWidth"] = r.requiredWidth;
  j["requiredHeight"] = r.requiredHeight;
  j["effectiveDpi"] = r.effectiveDpi;
  j["enough"] = r.enough;
  j["raw"] = r.raw;
  return j;
}

base::OJson to_json(const Review& r) {
  base::OJson j = base::OJson::object();
  j["id"] = r.id;
  j["workflowId"] = r.workflowId;
  j["options"] = to_json(r.options);
  j["count"] = r.count;
  base::OJson rows = base::OJson::array();
  for (const auto& row : r.rows) rows.push_back(to_json(row));
  j["rows"] = std::move(rows);
  j["requiredBytes"] = r.requiredBytes;
  j["freeBytes"] = r.freeBytes;
  j["profile"] = r.profile;
  j["quality"] = r.quality;
  j["recipe"] = r.recipe;
  return j;
}

base::OJson to_json(const Copy& c) {
  // This is also the content of the record file beside a working copy. Renaming a key here or in
  // read_record makes the records already on disk unreadable, and reuse then refuses their copies.
  base::OJson j = base::OJson::object();
  j["source"] = c.source;
  j["sourceSha256"] = c.sourceSha256;
  j["jpeg"] = c.jpeg;
  j["jpegSha256"] = c.jpegSha256;
  j["width"] = c.width;
  j["height"] = c.height;
  j["profile"] = c.profile;
  j["recipe"] = c.recipe;
  // A record on disk is written with false; reuse sets true only on the copy it puts in the
  // report.
  j["reused"] = c.reused;
  return j;
}

base::OJson to_json(const Report& r) {
  base::OJson j = base::OJson::object();
  j["id"] = r.id;
  j["count"] = r.count;
  j["cancelled"] = r.cancelled;
  base::OJson copies = base::OJson::array();
  for (const auto& c : r.copies) copies.push_back(to_json(c));
  j["copies"] = std::move(copies);
  j["references"] = r.references;
  j["errors"] = r.errors;
  j["warnings"] = r.warnings;
  return j;
}

base::OJson to_json(const Progress& p) {
  base::OJson j = base::OJson::object();
  j["done"] = p.done;
  j["total"] = p.total;
  j["file"] = p.file;
  j["phase"] = p.phase;
  return j;
}

std::expected<Options, std::string> read_options(const base::Json& j) {
  // Only the shape of the JSON is settled here. Whether the folder exists and the sizes are in
  // range is checked later by destination and resolution.
  base::fields::Record r(j, "struct Options");
  Options o;
  o.destination = r.text("destination");
  o.widthCm = r.number("widthCm");
  o.heightCm = r.number("heightCm");
  o.dpi = r.whole<std::uint32_t>("dpi");
  return r.result(std::move(o));
}

std::string record_text(const Copy& c) { return to_json(c).dump(2); }

std::expected<Copy, std::string> read_record(std::string_view text) {
  // A text that does not parse and one with wrong fields both come back as errors; reuse turns
  // either into a single code.
  auto parsed = workflow::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  base::fields::Record r(*parsed, "struct Copy");
  Copy c;
  c.source = r.text("source");
  c.sourceSha256 = r.text("sourceSha256");
  c.jpeg = r.text("jpeg");
  c.jpegSha256 = r.text("jpegSha256");
  c.width = r.whole<std::uint32_t>("width");
  c.height = r.whole<std::uint32_t>("height");
  c.profile = r.text("profile");
  c.recipe = r.text("recipe");
  c.reused = r.flag("reused");
  return r.result(std::move(c));
}

// ---------------------------------------------------------------- review

std::expected<Resolution, std::string> resolution(std::uint32_t width, std::uint32_t height, const Options& o) {
  // Both ends are included: 1 cm and 300 cm pass.
  const auto in_range = [](double cm) { return std::isfinite(cm) && cm >= 1.0 && cm <= 300.0; };
  // The product is formed in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and pass.
  // 20000 x 10000 is exactly the limit and is accepted. Zero sides are refused here, as are
  // options with another dpi than the fixed one.
  if (width == 0 || height == 0 || std::uint64_t(width) * height > 200000000ULL || !in_range(o.widthCm) ||
      !in_range(o.heightCm) || o.dpi != kDpi)
    return fail(kLayoutInvalidPrintSize);
  Resolution r;
  // Rounded up, so that the print never falls short of 300 dots per inch: 21 cm / 2.54 * 300 =
  // 2480.3 gives 2481 pixels, and 29.7 cm gives 3508.
  r.requiredWidth = static_cast<std::uint32_t>(std::ceil((o.widthCm / 2.54) * 300.0));
  r.requiredHeight = static_cast<std::uint32_t>(std::ceil((o.heightCm / 2.54) * 300.0));
  // The weaker side decides. 4000 x 3000 pixels on 21 x 29.7 cm give about 483.8 and 256.6 dots
  // per inch, so the result is 256.6, and `enough` is false because 3000 < 3508.
  r.effectiveDpi = std::min((double(width) / o.widthCm) * 2.54, (double(height) / o.heightCm) * 2.54);
  r.enough = width >= r.requiredWidth && height >= r.requiredHeight;
  return r;
}

std::expected<fs::path, std::string> destination(const fs::path& path) {
  if (!path.is_absolute()) return fail(kLayoutDestinationRequired);
  if (auto ok = base::system_path(path); !ok) return fail(ok.error());
  struct ::stat st {};
  // lstat does not follow a link in the last component, so a link to a folder is refused. Links
  // higher up in the path are allowed and are resolved by realpath below.
  if (::lstat(path.c_str(), &st) != 0) return fail(base::last_os_error());
  if (!S_ISDIR(st.st_mode)) return fail(kLayoutDestinationRequired);
  // With a null buffer realpath allocates the result, which must be freed here after it has been
  // copied into `out`.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return fail(base::last_os_error());
  fs::path out(real);
  std::free(real);
  return out;
}

std::expected<std::uint64_t, std::string> free_bytes(const fs::path& path) {
  if (auto ok = base::system_path(path); !ok) return fail(ok.error());
  struct ::statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return fail(base::last_os_error());
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000000 blocks of
  // 4096 bytes are 4096000000 bytes. The product is taken in 128 bits and capped, so a huge file
  // system cannot wrap to a small number.
  unsigned __int128 n = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  return n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

namespace {

// Unknown and Other differ in effect: after Unknown the callers fall back to the file's extension,
// while Other means the content was recognised as something else and the extension is not asked.
enum class Kind { Unknown, Other, Jpeg, Png, Webp, Avif };

Kind sniff(std::string_view head) {
  // Compared as unsigned bytes, because a plain char may be signed and would then never equal
  // 0xFF. Each test checks the length before it looks at the bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(head.data());
  if (head.size() >= 3 && u[0] == 0xFF && u[1] == 0xD8 && u[2] == 0xFF) return Kind::Jpeg;
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return Kind::Png;
  // Bytes 4 to 7 hold the RIFF length and are skipped.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return Kind::Webp;
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    // The major brand follows "ftyp". Another brand, such as "heic", is Other, so such a file is
    // not taken for AVIF even when it is named .avif.
    std::string_view brand = head.substr(8, 4);
    if (brand == "avif" || brand == "avis") return Kind::Avif;
    return Kind::Other;
  }
  auto other = imaging::sniff(std::span(u, head.size()));
  return other == imaging::Format::Unknown ? Kind::Unknown : Kind::Other;
}

// The usual names of the four kinds an export reads.
Kind by_extension(const fs::path& p) {
  const auto n = formats::kind_by_name(p);
  if (n.spelling != formats::Spelling::Usual) return Kind::Unknown;
  switch (n.kind) {
    case formats::Kind::Jpeg: return Kind::Jpeg;
    case formats::Kind::Png: return Kind::Png;
    case formats::Kind::Webp: return Kind::Webp;
    case formats::Kind::Avif: return Kind::Avif;
    default: return Kind::Unknown;
  }
}

// Reads up to `limit` bytes from the start of a regular file.
std::expected<std::string, std::string> head_bytes(const fs::path& path, std::size_t limit) {
  if (auto ok = base::system_path(path); !ok) return fail(ok.error());
  // O_NONBLOCK keeps the open from hanging when the path names a pipe without a writer.
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) return fail(base::last_os_error());
  std::string out(limit, '\0');
  std::size_t got = 0;
  // A read may deliver less than asked, so it is repeated until the limit or the end of the file.
  while (got < limit) {
    ssize_t n = ::read(f.get(), out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A short file gives a short string, so the length checks in sniff see only bytes that were
  // really read.
  out.resize(got);
  return out;
}

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;

// ---- JPEG: the header and the working copy, through the one libjpeg glue

struct JpegHeader {
  Dimensions size;  // as stored
  std::optional<std::string> icc;
  std::optional<std::uint16_t> orientation;  // the EXIF tag, when present
};

// Reads the header (and the ICC profile) of a JPEG file without decoding it.
// Its warnings are ignored (see jpeg_glue::Warnings): a damaged ICC marker
// counts as no profile.
std::expected<JpegHeader, std::string> jpeg_header(const fs::path& path, bool want_icc) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return fail(base::last_os_error());
  jpeg_decompress_struct cinfo{};
  jpeg_glue::Errors err;
  cinfo.err = jpeg_glue::install(err, jpeg_glue::Warnings::Ignore);
  JOCTET* icc_data = nullptr;
  unsigned int icc_size = 0;
  // Errors inside libjpeg jump back to this point. It is set before jpeg_create_decompress because
  // that call can already fail; the zeroed cinfo then leaves jpeg_destroy_decompress nothing to
  // release.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    std::free(icc_data);
    return fail(err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  // libjpeg drops application markers unless told to keep them before the header is read. APP2
  // carries the ICC profile and APP1 the EXIF data.
  if (want_icc) jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  JpegHeader out;
  out.size = {cinfo.image_width, cinfo.image_height};
  // APP1 may hold other data than EXIF, such as XMP, so the search goes on until a marker yields
  // an orientation. It has to happen before jpeg_destroy_decompress, which frees the marker list.
  for (auto* m = cinfo.marker_list; m != nullptr && !out.orientation; m = m->next)
    if (m->marker == JPEG_APP0 + 1) out.orientation = ifd::orientation({m->data, m->data_length});
  if (want_icc && jpeg_read_icc_profile(&cinfo, &icc_data, &icc_size)) {
    out.icc = std::string(reinterpret_cast<const char*>(icc_data), icc_size);
  }
  std::free(icc_data);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
  return out;
}

// Quality 98, 300 x 300 dots per inch, `icc` embedded; flushed to storage.
base::Status write_working_jpeg(int fd, const imaging::Image& image, std::string_view icc) {
  jpeg_compress_struct cinfo{};
  jpeg_glue::Errors err;
  jpeg_glue::FdDestination dest;
  // Unlike reading a header, writing treats a libjpeg warning as a failure.
  cinfo.err = jpeg_glue::install(err, jpeg_glue::Warnings::Fail);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    if (dest.error != 0) return fail(base::os_error(dest.error));
    return fail(err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_glue::use_destination(&cinfo, dest, fd);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first. They also overwrite the
  // other settings, so quality and density come after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 1;  // dots per inch
  cinfo.X_density = kDpi;
  cinfo.Y_density = kDpi;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes extra markers only after jpeg_start_compress and before the first scanline.
  jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(icc.data()), static_cast<unsigned>(icc.size()));
  const std::size_t stride = image.row_bytes();
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPLE*>(image.pixels.data() + std::size_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_finish_compress has written out the last buffer by now, so the sync covers the complete
  // file. The descriptor stays open and belongs to the caller.
  if (::fsync(fd) != 0) return fail(base::last_os_error());
  return {};
}

}  // namespace

std::expected<Dimensions, std::string> image_size(const fs::path& path) {
  // The PNG, WebP and AVIF readers see only this first MiB, so a size stored further in counts as
  // an invalid header. For JPEG these bytes only settle the kind, and libjpeg reads the file
  // itself.
  auto head = head_bytes(path, 1 << 20);
  if (!head) return fail(head.error());
  Kind kind = sniff(*head);
  if (kind == Kind::Unknown) kind = by_extension(path);
  // The header readers' own texts give way to this module's, which the page
  // shows.
  const auto read = [&](auto reader, const char* text) -> std::expected<Dimensions, std::string> {
    auto d = reader(headers::Bytes::view(*head));
    if (!d) return fail(text);
    return *d;
  };
  switch (kind) {
    case Kind::Jpeg: {
      // As displayed: the stored orientation turns a portrait photo upright.
      auto h = jpeg_header(path, false);
      if (!h) return fail(h.error());
      // A photo stored as 6000 x 4000 with orientation 6 is given as 4000 x 6000, so that width
      // and height are compared with the right sides of the print.
      if (h->orientation && imaging::swaps_axes(imaging::from_exif(*h->orientation)))
        return Dimensions{h->size.second, h->size.first};
      return h->size;
    }
    case Kind::Png: return read(headers::png_size, "invalid PNG header");
    case Kind::Webp: return read(headers::webp_size, "invalid WebP header");
    case Kind::Avif: return read(headers::heif_size, "invalid AVIF header: no image size");
    default: return fail("The image format could not be determined");
  }
}

std::expected<Review, std::string> review(const workflow::Plan& plan, const Options& options, const fs::path& tool) {
  if (auto ok = workflow::validate_snapshot(plan); !ok) return fail(ok.error());
  auto dest = destination(options.destination);
  if (!dest) return fail(dest.error());
  Options adjusted = options;
  // The resolved path goes into the review, so the export writes to the folder that was measured
  // here even if a link in the given path changes later.
  adjusted.destination = base::path_text(*dest);

  Review r;
  std::uint64_t sum = 0;
  std::uint64_t largest = 0;
  const auto too_large = [] { return fail(kLayoutTooLarge); };
  for (const auto& photo : plan.photos) {
    const fs::path path(photo.path);
    // A photo that cannot be measured is named, as the export names the
    // photo it fails on.
    const auto photo_fail = [&](const std::string& code) { return fail(file_name_text(path) + ": " + code); };
    if (auto ok = regular(path); !ok) return photo_fail(ok.error());
    const bool raw = formats::is_raw(path);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (raw) {
      // The size of a raw photo comes from the external tool, and the file is not decoded for it.
      auto out = preview::query(tool, photo.path, "identify", kIdentifyTimeout);
      if (!out) return photo_fail(out.error());
      auto info = preview::parse_info(*out);
      if (!info) return photo_fail(info.error());
      width = info->raw_width;
      height = info->raw_height;
      // Flips 5 and 6 are quarter turns, so the sides change places as they do for a turned JPEG.
      if (info->flip == 5 || info->flip == 6) std::swap(width, height);
    } else {
      if (!workflow::pagora_format(path)) return photo_fail(kLayoutUnsupportedSource);
      auto size = image_size(path);
      if (!size) return photo_fail(size.error());
      std::tie(width, height) = *size;
    }
    auto res = resolution(width, height, adjusted);
    if (!res) return fail(res.error());
    // Only raw photos need space, as the others are not copied. A 6000 x 4000 photo adds 72000000
    // bytes for its pixels and 1048576 on top to the sum.
    if (raw) {
      std::uint64_t frame = 0;
      std::uint64_t twice = 0;
      if (__builtin_mul_overflow(std::uint64_t(width), std::uint64_t(height), &frame) ||
          __builtin_mul_overflow(frame, std::uint64_t(3), &frame) ||
          __builtin_add_overflow(sum, frame, &sum) || __builtin_add_overflow(sum, std::uint64_t(1048576), &sum) ||
          __builtin_mul_overflow(frame, std::uint64_t(2), &twice))
        return too_large();
      // The doubled frame allows for the temporary files of a render. Only the largest one counts,
      // because each render removes its folder before the next photo starts.
      largest = std::max(largest, twice);
    }
    r.rows.push_back(Row{photo.path, width, height, res->requiredWidth, res->requiredHeight, res->effectiveDpi,
                         res->enough, raw});
  }
  std::uint64_t required = 0;
  // With the single 6000 x 4000 photo this is 73048576 + 144000000 + 67108864 = 284157440 bytes.
  // Without raw photos only the fixed 67108864 remain.
  if (__builtin_add_overflow(sum, largest, &required) ||
      __builtin_add_overflow(required, std::uint64_t(67108864), &required))
    return too_large();
  auto free = free_bytes(*dest);
  if (!free) return fail(free.error());
  if (*free < required) return fail(kLayoutInsufficientSpace);

  r.id = base::uuid_v4();
  r.workflowId = plan.id;
  r.options = std::move(adjusted);
  r.count = r.rows.size();
  // Kept for the export, which compares it with the free space measured anew at its start.
  r.requiredBytes = required;
  r.freeBytes = *free;
  return r;
}

// ---------------------------------------------------------------- working copies

std::string err(int os_errno) { return base::os_error(os_errno); }
std::string err(const std::exception& error) { return error.what(); }

// Requires a JPEG whose embedded profile equals `expected` byte for byte; a missing profile fails
// in the same way as a different one. The size returned is the stored one, with no orientation
// applied.
std::expected<Dimensions, std::string> verify_jpeg(const fs::path& path, std::string_view expected) {
  auto head = head_bytes(path, 16);
  if (!head) return fail(head.error());
  Kind kind = sniff(*head);
  if (kind == Kind::Unknown) kind = by_extension(path);
  if (kind != Kind::Jpeg) return fail(kLayoutNotJpeg);
  auto h = jpeg_header(path, true);
  if (!h) return fail(h.error());
  if (!h->icc || *h->icc != expected) return fail(kLayoutIccVerificationFailed);
  return h->size;
}

std::expected<std::string, std::string> digest(const fs::path& path) {
  if (auto ok = base::system_path(path); !ok) return fail(ok.error());
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return fail(base::last_os_error());
  base::Sha256 sha;
  // The file is hashed in pieces of 1 MiB, so memory use does not grow with its size.
  std::vector<char> buf(1048576);
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::last_os_error());
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

std::expected<std::string, std::string> profile() { return profile(kSystemProfile); }

std::expected<std::string, std::string> profile(const fs::path& file) {
  auto bytes = base::read_file(file);
  if (!bytes) return fail(bytes.error());
  const std::string& b = *bytes;
  // An ICC header is 128 bytes, with the colour space at offset 16 and the signature "acsp" at 36.
  // The length is tested first because compare throws when its offset lies beyond the end. The
  // space in "RGB " is part of the four-byte field.
  if (b.size() < 128 || b.size() > 1048576 || b.compare(36, 4, "acsp") != 0 || b.compare(16, 4, "RGB ") != 0)
    return fail(kLayoutSrgbProfileUnavailable);
  return b;
}

base::Status regular(const fs::path& path) {
  if (auto ok = base::system_path(path); !ok) return fail(ok.error());
  struct ::stat st {};
  // lstat looks at the link itself, so a symbolic link is refused even when it points to a regular
  // file.
  if (::lstat(path.c_str(), &st) != 0) return fail(base::last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(kLayoutRegularSourceRequired);
  return {};
}

base::Status private_json(const fs::path& path, const Copy& c) { return base::private_create(path, record_text(c)); }

mode_t shared_file_mode() { return static_cast<mode_t>(base::shared_file_mode()); }

base::Status share_file(const fs::path& path) {
  // The file is opened first, then checked and changed through the same descriptor, so the mode
  // cannot land on another file put under that name meanwhile. A link in the last component makes
  // the open fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(base::last_os_error());
  struct ::stat st {};
  // The error is kept aside because close may overwrite errno.
  int e = 0;
  if (::fstat(fd, &st) != 0) e = errno;
  else if (!S_ISREG(st.st_mode)) e = EINVAL;
  else if (::fchmod(fd, shared_file_mode()) != 0) e = errno;
  ::close(fd);
  if (e != 0) return fail(base::os_error(e));
  return {};
}

std::string cache_key(std::string_view source, std::string_view source_sha256, std::string_view recipe) {
  // The zero bytes keep the parts apart: "ab" + "c" and "a" + "bc" would otherwise give the same
  // key. A path cannot contain a zero byte itself.
  std::string material;
  material.append(source).push_back('\0');
  material.append(source_sha256).push_back('\0');
  material.append(recipe);
  return base::sha256_hex(material);
}

std::string clean_stem(const fs::path& source) {
  std::string text = base::lossy_utf8(source.stem().native());
  // "a:b.cr2" gives "ab".
  std::erase_if(text, [](char c) { return c == '/' || c == ':'; });
  // Drops control characters and keeps the first 70 characters.
  return transfer::error_name(text, 70);
}

Names names(const fs::path& output, const fs::path& source, std::string_view source_sha256) {
  // The key covers path, content and recipe, so a changed photo or recipe gets new file names and
  // old copies are left alone. Photos with the same stem in different folders also stay apart.
  // IMG_1.cr3 becomes "IMG_1-", 16 hex digits and ".jpg".
  const std::string key16 = cache_key(base::path_text(source), source_sha256, kRecipe).substr(0, 16);
  const std::string base_name = clean_stem(source) + "-" + key16;
  return Names{output / (base_name + ".jpg"), output / (base_name + "." + kRecordExtension)};
}

namespace {

// A private folder removed with everything in it when the step ends.
struct RenderFolder {
  // Set only once the folder exists; while it is empty the destructor has nothing to remove.
  fs::path path;
  ~RenderFolder() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

base::Status render(const Row& row, const fs::path& output, const Names& n, const std::string& source_sha,
                    std::string_view profile_bytes, const fs::path& tool, const Review& review, bool allow_low,
                    Report& report) {
  RenderFolder folder;
  std::string pattern = (output / ".kavro-render-XXXXXX").native();
  // mkdtemp replaces the X characters in place and creates the folder for the owner only. It lies
  // inside the output folder, so the large intermediate image uses the space that was checked.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(base::last_os_error());
  folder.path = pattern;
  const fs::path ppm = folder.path / "full.ppm";

  auto out = preview::run(tool, {row.source, ppm.native(), "layout-srgb"}, kRenderTimeout);
  if (!out) return fail(out.error());
  auto info = preview::parse_info(*out);
  if (!info) return fail(info.error());
  // The tool reports how it made the image; anything but a full decode to sRGB is refused.
  if (info->method != "decoded-full-srgb") return fail(kLayoutFullDecodeRequired);

  auto decoded = imaging::read_image(ppm);
  if (!decoded) return fail(decoded.error());
  imaging::Image image = imaging::to_rgb8(std::move(*decoded));
  // Checked again on the decoded pixels, because the row in the review rests on the size the tool
  // reported without decoding.
  auto res = resolution(image.width, image.height, review.options);
  if (!res) return fail(kLayoutInvalidPrintSize);
  if (!res->enough && !allow_low) return fail(kLayoutResolutionRequiresConfirmation);
  // The last stop before the JPEG is encoded; at this point only the private folder exists and it
  // is removed on return.
  if (CANCEL.load()) return fail(kLayoutCancelAfterCurrent);

  auto temp = base::TempFile::create(output, ".kavro-jpeg-", ".jpg");
  if (!temp) return fail(temp.error());
  if (::fchmod(temp->fd(), shared_file_mode()) != 0) return fail(base::last_os_error());
  if (auto ok = write_working_jpeg(temp->fd(), image, profile_bytes); !ok) return fail(ok.error());
  const std::uint32_t width = image.width;
  const std::uint32_t height = image.height;
  image = {};  // the pixels are no longer needed

  // The file is read back and checked while it still has its temporary name, so a bad encode never
  // reaches the final one.
  if (auto v = verify_jpeg(temp->path(), profile_bytes); !v) return fail(v.error());
  // The source is hashed again after the decode. If it changed since the first hash, the pixels
  // may not match the key in the file name, and nothing is published.
  auto again = digest(row.source);
  if (!again) return fail(again.error());
  if (*again != source_sha) return fail(kLayoutSourceChanged);
  auto jpeg_sha = digest(temp->path());
  if (!jpeg_sha) return fail(jpeg_sha.error());
  if (auto ok = transfer::publish_working_copy(std::move(*temp), n.jpeg, *jpeg_sha, report.warnings,
                                                 [] { return CANCEL.load(std::memory_order_relaxed); }); !ok)
    return fail(ok.error());
  // A portable copy is created owner-only; the copy is meant to be shared.
  if (auto ok = share_file(n.jpeg); !ok) return fail(ok.error());

  // The record is written after the JPEG is in place. If that fails, the JPEG stays alone, and the
  // next export sends it to reuse, which refuses it for want of a record.
  Copy c{row.source, source_sha, base::path_text(n.jpeg), *jpeg_sha, width, height, review.profile, kRecipe, false};
  if (auto ok = private_json(n.record, c); !ok) return fail(ok.error());
  if (auto ok = share_file(n.record); !ok) return fail(ok.error());
  // The report is touched last, so a photo that failed on the way is not listed as a reference.
  report.references.push_back(c.jpeg);
  report.copies.push_back(std::move(c));
  return {};
}

base::Status reuse(const Row& row, const Names& n, const std::string& source_sha, std::string_view profile_bytes,
                   Report& report) {
  // Both files must be present as regular files; a single one ends here with the system's error.
  if (auto ok = regular(n.jpeg); !ok) return fail(ok.error());
  if (auto ok = regular(n.record); !ok) return fail(ok.error());
  auto text = base::read_file(n.record);
  if (!text) return fail(text.error());
  auto record = read_record(*text);
  if (!record) return fail(kLayoutIncompleteCacheRequiresReview);
  const std::string changed = kLayoutCacheChangedRequiresReview;
  // The record must name this very source, content, recipe and JPEG path, so an output folder
  // moved elsewhere is refused as well.
  if (record->source != row.source || record->sourceSha256 != source_sha || record->recipe != kRecipe ||
      record->jpeg != base::path_text(n.jpeg))
    return fail(changed);
  // The hash shows whether the JPEG was edited or damaged since its record was written.
  auto jpeg_sha = digest(n.jpeg);
  if (!jpeg_sha) return fail(jpeg_sha.error());
  if (*jpeg_sha != record->jpegSha256) return fail(changed);
  // Compared with the profile loaded for this export: when the system's profile has been replaced,
  // older copies fail here although their hash is right.
  auto size = verify_jpeg(n.jpeg, profile_bytes);
  if (!size) return fail(size.error());
  if (size->first != record->width || size->second != record->height) return fail(changed);
  record->reused = true;
  report.references.push_back(record->jpeg);
  report.copies.push_back(std::move(*record));
  return {};
}

bool exists_followed(const fs::path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

base::Status working_copy(const Row& row, const workflow::Plan& plan, std::size_t position, const fs::path& output,
                          std::string_view profile_bytes, const fs::path& tool, const Review& review,
                          bool allow_low, Report& report) {
  const fs::path source(row.source);
  if (auto ok = regular(source); !ok) return fail(ok.error());
  // The review adds its rows in plan order, so row and photo share an index. A review that does
  // not fit the plan is caught before an index out of range is used.
  if (position >= plan.photos.size() || plan.photos[position].path != row.source)
    return fail(kLayoutReviewMismatch);
  const workflow::Photo& photo = plan.photos[position];
  struct ::stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(base::last_os_error());
  auto modified = workflow::modified(st);
  if (!modified) return fail(modified.error());
  // Size and modification time are compared with the plan first, which is cheap and spares hashing
  // a file that is known to have changed.
  if (static_cast<std::uint64_t>(st.st_size) != photo.bytes || *modified != photo.modified)
    return fail(kLayoutSourceChanged);

  // The original itself is placed in the layout: it enters the references but not the copies.
  if (!row.raw) {
    report.references.push_back(row.source);
    return {};
  }
  auto sha = digest(source);
  if (!sha) return fail(sha.error());
  const Names n = names(output, source, *sha);
  // A render needs both names to be free. When only one exists, reuse is taken and fails, so
  // leftovers are reported and not overwritten.
  if (!exists_followed(n.jpeg) && !exists_followed(n.record))
    return render(row, output, n, *sha, profile_bytes, tool, review, allow_low, report);
  return reuse(row, n, *sha, profile_bytes, report);
}

// ---------------------------------------------------------------- export

std::expected<Report, std::string> execute(const workflow::Plan& plan, const Review& review, const fs::path& tool,
                                           bool confirmed, bool allow_low, const ProgressSink& progress) {
  // The checks that need no lock come first, so a call refused here does not disturb a running
  // export.
  if (!confirmed) return fail(kLayoutConfirmationRequired);
  if (!allow_low && std::ranges::any_of(review.rows, [](const Row& r) { return !r.enough; }))
    return fail(kLayoutResolutionRequiresConfirmation);
  if (review.workflowId != plan.id) return fail(kLayoutReviewMismatch);
  // A holder that failed by an exception has still left: the lock guards no
  // data, so a broken lock is as good as a free one.
  auto guard = LOCK.try_lock_anyway();
  if (!guard) return fail(kLayoutBusy);
  // Cleared only once the lock is held. Done earlier, this would wipe out a cancel meant for the
  // export still running.
  CANCEL.store(false);
  STOP.store(false);

  // Time may have passed since the review, so the plan, the folder and the free space are all
  // checked again.
  if (auto ok = workflow::validate_snapshot(plan); !ok) return fail(ok.error());
  auto dest = destination(review.options.destination);
  if (!dest) return fail(dest.error());
  auto free = free_bytes(*dest);
  if (!free) return fail(free.error());
  if (*free < review.requiredBytes) return fail(kLayoutInsufficientSpace);

  const fs::path output = *dest / kOutputFolder;
  struct ::stat st {};
  // stat follows links and lstat does not. A missing folder is created, a link to an existing
  // folder is refused as no directory, and a dangling link makes mkdir fail because the name is
  // taken.
  if (::stat(output.c_str(), &st) != 0) {
    if (::mkdir(output.c_str(), 0777) != 0) return fail(base::last_os_error());
  } else if (::lstat(output.c_str(), &st) != 0) {
    return fail(base::last_os_error());
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(kLayoutOutputNotDirectory);
  }
  // Read once, so all photos of one export are written and checked against the same profile bytes.
  auto icc = profile();
  if (!icc) return fail(icc.error());

  Report report;
  report.id = review.id;
  report.count = review.count;
  report.warnings = {kLayoutCameraRenderNotLightroomEdits};
  const auto emit = [&](Progress p) {
    // The sink may be empty, and calling an empty std::function would throw.
    if (progress) progress(p);
  };
  for (std::size_t i = 0; i < review.rows.size(); ++i) {
    const Row& row = review.rows[i];
    if (CANCEL.load() || STOP.load()) {
      report.cancelled = true;
      break;
    }
    const std::string name = file_name_text(fs::path(row.source));
    emit(Progress{i, review.count, name, "render"});
    // The first failure ends the loop, yet the call still returns a report. If the third of five
    // photos fails, the report has two references and one error, and the last progress says 2 of
    // 5.
    if (auto ok = working_copy(row, plan, i, output, *icc, tool, review, allow_low, report); !ok) {
      report.errors.push_back(name + ": " + ok.error());
      break;
    }
  }
  // Catches a cancel that arrived during the last photo or broke off a render, where the test at
  // the top of the loop is not reached again.
  if (CANCEL.load()) report.cancelled = true;
  emit(Progress{report.references.size(), review.count, "", "complete"});
  return report;
}

}  // namespace layout_export
