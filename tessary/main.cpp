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
#include <libraw.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lines.hpp"
#include "previews.hpp"

namespace {

#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
#define TESSARY_HAS_PREVIEW_LIST 1
#else
#define TESSARY_HAS_PREVIEW_LIST 0
#endif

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

// Writes the header (may be empty) and `size` bytes of `data`; false when
// opening, writing or closing failed.
bool write_file(FILE* out, const std::string& header, const unsigned char* data, uint64_t size) {
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  if (ok && size) ok = std::fwrite(data, 1, size, out) == size;
  return std::fclose(out) == 0 && ok;
}

int extract(LibRaw& raw, const libraw_decoder_info_t& info, const char* output) {
  int rc = LIBRAW_NO_THUMBNAIL;
#if TESSARY_HAS_PREVIEW_LIST
  const int count = raw.imgdata.thumbs_list.thumbcount;
#else
  // This LibRaw has no list of embedded previews: it unpacks the one it
  // picks itself, which is the largest.
  const int count = 0;
#endif
  if (count <= 0) {
    rc = raw.unpack_thumb();
  } else {
#if TESSARY_HAS_PREVIEW_LIST
    std::vector<tessary::PreviewSize> sizes;
    for (int i = 0; i < count && i < LIBRAW_THUMBNAIL_MAXCOUNT; ++i)
      sizes.push_back({raw.imgdata.thumbs_list.thumblist[i].twidth, raw.imgdata.thumbs_list.thumblist[i].theight});
    for (int32_t index : tessary::preview_order(sizes)) {
      rc = raw.unpack_thumb_ex(index);
      if (rc == LIBRAW_SUCCESS) break;
    }
#endif
  }
  if (rc != LIBRAW_SUCCESS) {
    fail("THUMBNAIL", rc);
    return 4;
  }

  int err = 0;
  MemImage mem{raw.dcraw_make_mem_thumb(&err)};
  if (!mem.image) {
    fail("THUMBNAIL", err);
    return 4;
  }

  FILE* out = std::fopen(output, "wb");
  if (!out) return 6;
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
      std::fclose(out);
      return 5;
  }
  if (!write_file(out, header, img.data, size)) return 6;
  print_result(raw, info, "embedded", raw.imgdata.sizes.flip);
  return 0;
}

int decode(LibRaw& raw, const libraw_decoder_info_t& info, const char* output, bool full_srgb) {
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

  FILE* out = std::fopen(output, "wb");
  if (!out) return 6;
  if (!write_file(out, tessary::ppm_header(img.width, img.height), img.data,
                  tessary::ppm_data_size(img.width, img.height)))
    return 6;
  print_result(raw, info, full_srgb ? "decoded-full-srgb" : "decoded-half", 0);
  return 0;
}

int run(const char* source, const char* output, const std::string& mode) {
  auto raw = std::make_unique<LibRaw>(0);
  set_raw_memory_limit(*raw, 256);

  int rc = raw->open_file(source);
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
  if (mode == "extract") return extract(*raw, info, output);
  if (mode == "decode") return decode(*raw, info, output, false);
  if (mode == "layout-srgb") {
    set_raw_memory_limit(*raw, 512);
    return decode(*raw, info, output, true);
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[3];
  return run(argv[1], argv[2], mode);
}
