// tessary: reads one camera raw file through LibRaw.
//
//   tessary <source> <output> <mode>
//
// Modes: "identify" and "metadata" print one JSON line and never touch
// <output>; "extract" writes the largest usable embedded preview (JPEG as
// stored, or an 8-bit RGB bitmap as binary PPM); "decode" writes a half-size
// PPM; "layout-srgb" a full-size AHD sRGB PPM. Exit status 0 on success (the
// JSON line is on standard output), 2 usage, 3 open, 4-5 preview, 6 output
// file, 7-8 decoding; a failure prints at most one "STAGE:LibRaw text" line
// on standard error.
//
// The photo is read by a confined child process (see native/confine): it
// opens the photo, locks itself, and writes the output into memory; this
// process then writes the output file and the line. Status 1: the child
// could not be made or confined; a child killed by the filter ends this
// process by the same signal.
#include <libraw.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "confine.hpp"
#include "embedded.hpp"
#include "lines.hpp"
#include "previews.hpp"

namespace {

void set_raw_memory_limit(LibRaw& raw, unsigned mb) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  raw.imgdata.rawparams.max_raw_memory_mb = mb;
#else
  raw.imgdata.params.max_raw_memory_mb = mb;
#endif
}

void fail(const char* stage, int code) { std::fprintf(stderr, "%s:%s\n", stage, libraw_strerror(code)); }

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A LibRaw name held in a fixed-size array, read no further than the array.
template <size_t N>
std::string text(const char (&buffer)[N]) {
  return std::string(buffer, strnlen(buffer, N));
}

void print_result(LibRaw& raw, const libraw_decoder_info_t& info, const char* method, int flip) {
  tessary::Result r;
  r.version = LibRaw::version();
  r.method = method;
  r.make = text(raw.imgdata.idata.make);
  r.model = text(raw.imgdata.idata.model);
  r.decoder = info.decoder_name ? info.decoder_name : "";
  r.width = raw.imgdata.sizes.width;
  r.height = raw.imgdata.sizes.height;
  r.flip = flip;
  r.bits = raw.imgdata.color.raw_bps;
  print(tessary::result_line(r));
}

void print_metadata(LibRaw& raw) {
  tessary::Shooting m;
  m.make = text(raw.imgdata.idata.make);
  m.model = text(raw.imgdata.idata.model);
  m.lens = text(raw.imgdata.lens.Lens);
  m.maker_note_lens = text(raw.imgdata.lens.makernotes.Lens);
  m.iso = raw.imgdata.other.iso_speed;
  m.aperture = raw.imgdata.other.aperture;
  m.shutter = raw.imgdata.other.shutter;
  m.timestamp = static_cast<int64_t>(raw.imgdata.other.timestamp);
  m.width = raw.imgdata.sizes.width;
  m.height = raw.imgdata.sizes.height;
  print(tessary::metadata_line(m));
}

// Releases LibRaw's in-memory images on every path.
struct MemImage {
  libraw_processed_image_t* image = nullptr;
  ~MemImage() { LibRaw::dcraw_clear_mem(image); }
};

bool write_all(int fd, const void* data, uint64_t size) {
  auto p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// Writes the header (may be empty) and `size` bytes of `data` to the output;
// false when writing failed (an output over the size limit included).
bool write_file(int out, const std::string& header, const unsigned char* data, uint64_t size) {
  return write_all(out, header.data(), header.size()) && write_all(out, data, size);
}

// The photo as our own descriptor, for the previews we find ourselves.
struct Photo {
  int fd = -1;
  uint64_t size = 0;
  bool read(uint64_t offset, uint8_t* into, size_t length) const {
    if (!tessary::inside(size, offset, length)) return false;
    while (length > 0) {
      ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }
};

// LibRaw, with what it decided while opening the file read where it keeps it.
class Raw : public LibRaw {
 public:
  Raw() : LibRaw(0) {}

  // Where LibRaw will read an opcode list of each IFD it parsed (0: none).
  std::vector<int64_t> opcode_offsets() {
    std::vector<int64_t> out;
    const unsigned n = std::min<unsigned>(get_internal_data_pointer()->identify_data.tiff_nifds, LIBRAW_IFD_MAXCOUNT);
    for (unsigned i = 0; i < n; ++i)
      if (tiff_ifd[i].opcode2_offset > 0) out.push_back(tiff_ifd[i].opcode2_offset);
    return out;
  }

  // Where the lossy DNG loader reads an opcode list besides the raw IFD's:
  // the one offset LibRaw notes while opening, which a maker note's entries
  // may set as well; 0 when another loader decodes the file or none is noted.
  int64_t lossy_opcode_offset(const libraw_decoder_info_t& info) {
    if (!info.decoder_name || std::string_view(info.decoder_name) != "lossy_dng_load_raw()") return 0;
    return get_internal_data_pointer()->unpacker_data.meta_offset;
  }

  // The loader unpack_thumb would use: LibRaw's JPEG copier, its 8- or
  // 16-bit bitmap reader, its reader of uncompressed 16-bit samples (Raw16:
  // it reads the samples per pixel noted while opening, at most four), or
  // another one (Other).
  enum class Loader { Jpeg, Bitmap8, Bitmap16, Raw16, Other };
  Loader thumbnail_loader() const {
    if (thumb_load_raw == &Raw::kodak_thumb_load_raw) return Loader::Raw16;
    if (thumb_load_raw) return Loader::Other;
    if (write_thumb == &Raw::jpeg_thumb) return Loader::Jpeg;
    if (write_thumb == &Raw::ppm_thumb) return Loader::Bitmap8;
    if (write_thumb == &Raw::ppm16_thumb) return Loader::Bitmap16;
    return Loader::Other;
  }
};

// LibRaw's own preview may be unpacked only when our own reader proves its
// layout. This LibRaw trusts the fields it reports and a layout it does not
// report (which loader, compression, bits, samples of the IFD that holds
// it): a damaged file makes it load a preview with a loader that writes far
// past the block it allocated. So the preview must lie inside the file, and:
// - for LibRaw's JPEG copier, be a JPEG our reader accepts within its length;
// - for its 8- or 16-bit bitmap readers, in a TIFF file (magic 42), be
//   declared by its IFD as uncompressed (the tag present), of that many
//   bits for every sample, of LibRaw's colours (one or three), width and
//   height, its strips holding them all.
// Every other loader, and any other file, is refused before unpack_thumb.
bool libraw_preview_usable(Raw& raw, const Photo& photo, const std::vector<tessary::StripLayout>& layouts) {
  const auto& t = raw.imgdata.thumbnail;
  const int64_t offset = raw.get_internal_data_pointer()->internal_data.toffset;
  if (offset <= 0 || t.tlength == 0 || !tessary::inside(photo.size, offset, t.tlength)) return false;
  const tessary::ReadAt read = [&](uint64_t o, uint8_t* p, size_t n) { return photo.read(o, p, n); };
  const Raw::Loader loader = raw.thumbnail_loader();
  if (loader == Raw::Loader::Jpeg)
    return tessary::jpeg_size(read, photo.size, static_cast<uint64_t>(offset), t.tlength).has_value();
  if (loader == Raw::Loader::Other) return false;
  uint8_t head[4];
  if (!photo.read(0, head, 4)) return false;
  const bool tiff = (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                    (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42);
  if (!tiff) return false;
  const uint32_t bits = loader == Raw::Loader::Bitmap8 ? 8 : 16;
  // The samples per pixel LibRaw will read: its colours, or for Raw16 what
  // it noted with the bits.
  const uint32_t samples = loader == Raw::Loader::Raw16
                               ? raw.get_internal_data_pointer()->unpacker_data.thumb_misc >> 5
                               : t.tcolors;
  for (const auto& l : layouts) {
    if (l.offset != static_cast<uint64_t>(offset)) continue;
    const uint64_t need = uint64_t{l.width} * l.height * l.samples * (bits / 8);
    return l.compression == 1 && l.uniform_bits && l.bits == bits && (l.samples == 1 || l.samples == 3) &&
           l.samples == samples && l.width == t.twidth && l.height == t.theight && need > 0 && need <= l.bytes &&
           need <= t.tlength;
  }
  return false;
}

// Writes one of the previews we found ourselves; false when it cannot be read.
bool write_embedded(const tessary::Embedded& e, const Photo& photo, int out) {
  std::vector<uint8_t> data(e.length);
  if (e.kind == tessary::Embedded::Jpeg) {
    if (!photo.read(e.offset, data.data(), data.size())) return false;
    return write_file(out, "", data.data(), data.size());
  }
  uint64_t at = 0;
  for (auto [offset, bytes] : e.strips) {
    if (!photo.read(offset, data.data() + at, bytes)) return false;
    at += bytes;
  }
  return write_file(out, tessary::ppm_header(e.width, e.height), data.data(), data.size());
}

// Status 0, or 6 after a write failure: the preview has been chosen.
int extract(Raw& raw, const libraw_decoder_info_t& info, int output, const Photo& photo) {
  // The previews of a TIFF-based file, as we find them, then LibRaw's own
  // choice unless it is one of those; largest first.
  const tessary::ReadAt read = [&](uint64_t o, uint8_t* p, size_t n) { return photo.read(o, p, n); };
  std::vector<tessary::StripLayout> layouts;
  auto ours = tessary::tiff_previews(photo.size, read, &layouts);
  std::vector<tessary::PreviewSize> sizes;
  bool libraw_listed = raw.get_internal_data_pointer()->internal_data.toffset > 0;
  for (const auto& e : ours) {
    sizes.push_back({static_cast<uint16_t>(e.width), static_cast<uint16_t>(e.height)});
    if (static_cast<int64_t>(e.offset) == raw.get_internal_data_pointer()->internal_data.toffset)
      libraw_listed = false;
  }
  const size_t libraw_index = sizes.size();
  if (libraw_listed) sizes.push_back({raw.imgdata.thumbnail.twidth, raw.imgdata.thumbnail.theight});

  int rc = LIBRAW_NO_THUMBNAIL;
  bool unpacked = false;
  for (int32_t index : tessary::preview_order(sizes)) {
    if (static_cast<size_t>(index) < libraw_index) {
      if (write_embedded(ours[index], photo, output)) {
        print_result(raw, info, "embedded", raw.imgdata.sizes.flip);
        return 0;
      }
      // What was written of it goes; the next one starts afresh.
      if (::ftruncate(output, 0) != 0 || ::lseek(output, 0, SEEK_SET) != 0) return 6;
      rc = LIBRAW_IO_ERROR;
      continue;
    }
    rc = libraw_preview_usable(raw, photo, layouts) ? raw.unpack_thumb() : LIBRAW_IO_ERROR;
    if (rc == LIBRAW_SUCCESS) {
      unpacked = true;
      break;
    }
  }
  if (!unpacked) {
    fail("THUMBNAIL", rc);
    return 4;
  }

  int err = 0;
  MemImage mem{raw.dcraw_make_mem_thumb(&err)};
  if (!mem.image) {
    fail("THUMBNAIL", err);
    return 4;
  }
  const auto& img = *mem.image;
  std::string header;
  uint64_t size = 0;
  switch (tessary::output_kind(img.type, img.bits, img.colors, img.width, img.height, img.data_size)) {
    case tessary::Output::Jpeg:
      size = img.data_size;
      break;
    case tessary::Output::Ppm:
      header = tessary::ppm_header(img.width, img.height);
      size = tessary::ppm_data_size(img.width, img.height);
      break;
    case tessary::Output::Unusable:
      return 5;
  }
  if (!write_file(output, header, img.data, size)) return 6;
  print_result(raw, info, "embedded", raw.imgdata.sizes.flip);
  return 0;
}

int decode(Raw& raw, const libraw_decoder_info_t& info, int output, const Photo& photo, bool full_srgb) {
  // Counts LibRaw walks without checking them against the bytes they count:
  // every list as we find the IFDs, and every list where LibRaw itself
  // noted one (its count and opcodes within the rest of the file).
  const tessary::ReadAt read = [&](uint64_t o, uint8_t* p, size_t n) { return photo.read(o, p, n); };
  bool fits = tessary::opcode_lists_fit(photo.size, read);
  std::vector<int64_t> lists = raw.opcode_offsets();
  if (const int64_t at = raw.lossy_opcode_offset(info); at != 0) lists.push_back(at);
  for (int64_t at : lists)
    fits = fits && at > 0 && static_cast<uint64_t>(at) < photo.size &&
           tessary::opcode_list_fits(read, photo.size, static_cast<uint64_t>(at), photo.size - static_cast<uint64_t>(at));
  if (!fits) {
    std::fprintf(stderr, "DECODE:an opcode list declares more opcodes than it holds\n");
    return 7;
  }
  auto& p = raw.imgdata.params;
  p.half_size = full_srgb ? 0 : 1;
  p.user_qual = full_srgb ? 3 : 0;
  p.use_camera_wb = 1;
  p.output_bps = 8;
  p.no_auto_bright = 1;
  if (full_srgb) {
    p.output_color = 1;
    p.gamm[0] = 1.0 / 2.4;
    p.gamm[1] = 12.92;
  }

  int rc = raw.unpack();
  if (rc == LIBRAW_SUCCESS) rc = raw.dcraw_process();
  if (rc != LIBRAW_SUCCESS) {
    fail("DECODE", rc);
    return 7;
  }
  int err = 0;
  MemImage mem{raw.dcraw_make_mem_image(&err)};
  if (!mem.image) {
    fail("RGB", err);
    return 7;
  }
  const auto& img = *mem.image;
  if (img.type != tessary::kBitmapImage ||
      tessary::output_kind(img.type, img.bits, img.colors, img.width, img.height, img.data_size) !=
          tessary::Output::Ppm)
    return 8;

  if (!write_file(output, tessary::ppm_header(img.width, img.height), img.data,
                  tessary::ppm_data_size(img.width, img.height)))
    return 6;
  print_result(raw, info, full_srgb ? "decoded-full-srgb" : "decoded-half", 0);
  return 0;
}

bool writes(const std::string& mode) { return mode == "extract" || mode == "decode" || mode == "layout-srgb"; }

// The child's limits. The raw-data limit LibRaw applies is 256 MiB (512 MiB
// for "layout-srgb"); decoding needs about four times the raw data for the
// image it works on, plus the 8-bit result, so the address space is eight
// times that limit. Output: a preview the chain can still decode (256 MiB),
// and for "layout-srgb" the largest working copy of 200,000,000 pixels.
confine::Limits limits(const std::string& mode) {
  constexpr uint64_t MiB = 1024 * 1024;
  if (mode == "layout-srgb") return {8 * 512 * MiB, 640 * MiB};
  if (writes(mode)) return {8 * 256 * MiB, 256 * MiB};
  return {8 * 256 * MiB, 1 * MiB};
}

// The child: opens the photo, locks itself, then reads it.
int work(const char* source, const std::string& mode, int output) {
  // A regular file only: a FIFO or a device would block or never end.
  int fd = confine::open_regular(source);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    fail("OPEN", LIBRAW_IO_ERROR);
    return 3;
  }
  const Photo photo{fd, static_cast<uint64_t>(st.st_size)};
  // LibRaw opens by name: the name of our descriptor, so it reads the very
  // file checked above even when the path has been replaced since.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const char* opened = ::access(name.c_str(), R_OK) == 0 ? name.c_str() : source;
  // Opened before the lock, as LibRaw's own open would; it outlives the processor.
  std::unique_ptr<LibRaw_abstract_datastream> stream;
  if (st.st_size > LIBRAW_USE_STREAMS_DATASTREAM_MAXSIZE)
    stream = std::make_unique<LibRaw_bigfile_datastream>(opened);
  else
    stream = std::make_unique<LibRaw_file_datastream>(opened);
  if (!stream->valid()) {
    fail("OPEN", LIBRAW_IO_ERROR);
    return 3;
  }
  auto raw = std::make_unique<Raw>();
  set_raw_memory_limit(*raw, 256);
  ::tzset();  // the time zone file cannot be opened once locked
  if (!confine::lock(limits(mode))) return 1;

  int rc = raw->open_datastream(stream.get());
  if (rc != LIBRAW_SUCCESS) {
    fail("OPEN", rc);
    return 3;
  }
  libraw_decoder_info_t info;
  std::memset(&info, 0, sizeof info);
  raw->get_decoder_info(&info);

  if (mode == "identify") {
    print_result(*raw, info, "identify", raw->imgdata.sizes.flip);
    return 0;
  }
  if (mode == "metadata") {
    print_metadata(*raw);
    return 0;
  }
  if (mode == "extract") return extract(*raw, info, output, photo);
  if (mode == "decode") return decode(*raw, info, output, photo, false);
  if (mode == "layout-srgb") {
    set_raw_memory_limit(*raw, 512);
    return decode(*raw, info, output, photo, true);
  }
  return 2;
}

// Creates or truncates the output file and fills it from `from` (may be -1:
// left empty); false when opening, writing or closing failed.
bool publish(const char* output, int from) {
  int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  bool ok = from < 0 || confine::copy(from, out);
  return ::close(out) == 0 && ok;
}

int run(const char* source, const char* output, const std::string& mode) {
  confine::Outcome child;
  if (!confine::run([&](int out) { return work(source, mode, out); }, child)) return 1;
  if (child.signal) confine::end_by(child.signal);
  if (child.status == 5 && mode == "extract") return publish(output, -1) ? 5 : 6;
  if (child.status != 0) return child.status;
  if (writes(mode) && !publish(output, child.output)) return 6;
  return confine::copy(child.line, STDOUT_FILENO) ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[3];
  return run(argv[1], argv[2], mode);
}
