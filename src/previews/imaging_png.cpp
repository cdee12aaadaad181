// PNG decoding (libpng): palettes and low bit depths expanded, alpha
// dropped, 16-bit samples in native byte order, the eXIf orientation.
#include <bit>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

#include <png.h>

#include "previews/imaging_internal.hpp"
#include "previews/ifd.hpp"

namespace imaging::detail {

namespace {

struct PngJob {
  FILE* file = nullptr;
  const Turn* turn = nullptr;
  Decoded* out = nullptr;
  std::vector<png_bytep> rows;
  char message[256] = {0};
  std::uint64_t needed = 0;
  bool no_memory = false;
  // Where the stream is, for the chunk-length check of `read_checked`.
  std::uint64_t file_size = 0;
  std::uint64_t position = 0;
  std::uint64_t next_chunk = 8;  // after the signature
};

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

std::uint32_t be32(const png_byte* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads like libpng's own reader, and refuses a chunk whose declared length
// runs past the end of the file before libpng sees its header: libpng
// allocates a chunk's buffer for its declared length before reading it, so a
// few bytes declaring 2 GiB would otherwise cost 2 GiB. libpng reads every
// chunk header (length and type) in one read of eight bytes.
void read_checked(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, job->file) != length) png_error(png, "Read Error");
  const std::uint64_t at = job->position;
  job->position += length;
  if (at == job->next_chunk && length == 8) {
    const std::uint64_t declared = be32(data);
    const std::uint64_t left = job->file_size > job->position ? job->file_size - job->position : 0;
    // Data and the four-byte CRC must fit in what is left.
    if (declared + 4 > left)
      png_error(png, "chunk runs past the end of the file");
    job->next_chunk = job->position + declared + 4;
  }
}

constexpr png_alloc_size_t kChunkMaximum = png_alloc_size_t(8) << 20;

// Deflate gives at most 1,032 bytes for one byte of input.
constexpr std::uint64_t kDeflateRatio = 1032;

// The check of a header before libpng allocates anything for its pixels:
// the picture with libpng's row buffers must fit the limit (`needed` set
// otherwise), and a file of `file_size` bytes must be able to hold its
// compressed data (a failure text otherwise). True when both hold.
bool header_fits(std::uint64_t width, std::uint64_t height, int bit_depth, int color_type, std::uint64_t file_size,
                 std::uint64_t& needed, char (&message)[256]) {
  // Samples per pixel as stored, and as decoded (alpha dropped, palette and
  // low depths expanded to 8 bits).
  const int stored = color_type == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                     : color_type == PNG_COLOR_TYPE_RGB        ? 3
                     : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                               : 1;
  const int decoded = (color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1;
  const std::uint64_t sample = bit_depth == 16 ? 2 : 1;
  // libpng's own row buffers: a few rows as stored, at most eight bytes a
  // pixel, whatever the height.
  const std::uint64_t rows = picture_bytes(width, 4, 8);
  const std::uint64_t picture = picture_bytes(width, height, decoded * sample);
  const std::uint64_t total = picture > UINT64_MAX - rows ? UINT64_MAX : picture + rows;
  if (total > kMemoryLimit) {
    needed = total;
    return false;
  }
  // The image data as stored, in whole bytes: what the compressed data in
  // the file must unpack to.
  const std::uint64_t stored_bytes = picture_bytes(width, height, std::uint64_t(stored) * bit_depth) / 8;
  if (stored_bytes / kDeflateRatio >= file_size) {
    std::snprintf(message, sizeof message, "PNG image data cannot fit in a file of %llu bytes",
                  static_cast<unsigned long long>(file_size));
    return false;
  }
  return true;
}

// Chunks the decoder has no use for; libpng would buffer each whole.
constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0";

bool png_run(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, png_fail, png_warn);
  if (!png) {
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, job, read_checked);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 5);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);  // dimensions are checked against the memory below
  // The chunks kept (palette, transparency, eXIf) are small; no other
  // ancillary chunk may make libpng buffer more than this.
  png_set_chunk_malloc_max(png, kChunkMaximum);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  // Every buffer is sized from the header before libpng allocates its rows
  // (png_read_update_info): the picture must fit the limit, and the file must
  // be able to hold its data at all.
  if (!header_fits(width, height, bit_depth, color_type, job->file_size, job->needed, job->message)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Alpha (a channel of its own, or a palette's transparency, which the
  // palette expansion turns into one) is dropped without compositing;
  // keeping it out of the decode is the same picture in less memory.
  png_set_strip_alpha(png);
  if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  Image& img = job->out->image;
  img.width = width;
  img.height = height;
  img.channels = png_get_channels(png, info);
  img.depth = png_get_bit_depth(png, info);
  job->out->original = {width, height};
  std::size_t row = png_get_rowbytes(png, info);
  std::uint64_t bytes = picture_bytes(row, height, 1);
  if ((img.channels != 1 && img.channels != 3) || row != img.row_bytes()) {
    std::snprintf(job->message, sizeof job->message, "unsupported PNG layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (bytes > kMemoryLimit) {
    job->needed = bytes;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  try {
    img.pixels.resize(bytes);
    job->rows.resize(height);
  } catch (const std::bad_alloc&) {
    job->no_memory = true;
  }
  if (job->no_memory) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) job->rows[y] = img.pixels.data() + std::size_t(y) * row;
  png_read_image(png, job->rows.data());
  png_read_end(png, info);

  std::optional<std::uint16_t> own;
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (!job->turn->flip && png_get_eXIf_1(png, info, &exif_size, &exif) && exif)
    own = ifd::orientation({exif, exif_size});
  job->out->orientation = wanted(*job->turn, own);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::expected<Decoded, std::string> decode_png(base::UniqueFd fd, const Turn& turn) {
  FILE* file = ::fdopen(fd.get(), "rb");
  if (!file) return std::unexpected(base::last_os_error());
  fd.release();
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) {
    const int error = errno;
    std::fclose(file);
    return std::unexpected(base::os_error(error));
  }
  Decoded out;
  PngJob job;
  job.file = file;
  job.file_size = static_cast<std::uint64_t>(st.st_size);
  job.turn = &turn;
  job.out = &out;
  bool ok = png_run(&job);
  int read_error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (!ok) {
    if (job.needed) return std::unexpected(limit_text(job.needed));
    if (job.no_memory) return std::unexpected(std::string("out of memory"));
    if (read_error && read_error != EINTR) return std::unexpected(base::os_error(read_error));
    return std::unexpected(std::string(job.message));
  }
  return out;
}

}  // namespace imaging::detail
