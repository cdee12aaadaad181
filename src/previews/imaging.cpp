#include "previews/imaging.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// libjpeg's headers need stdio's FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "base/unique_fd.hpp"

namespace imaging {

namespace {

// ---------------------------------------------------------------- helpers

std::string limit_text(std::uint64_t needed) {
  return "image too large: decoding needs " + std::to_string(needed) + " bytes, more than the limit of " +
         std::to_string(kMemoryLimit) + " bytes";
}
const std::string kLimitExceeded =
    "image too large: decoding needs more than the limit of " + std::to_string(kMemoryLimit) + " bytes";

// Bytes of a w x h picture with `pixel` bytes per pixel, saturated.
std::uint64_t picture_bytes(std::uint64_t w, std::uint64_t h, std::uint64_t pixel) {
  unsigned __int128 n = static_cast<unsigned __int128>(w) * h * pixel;
  return n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

std::expected<base::UniqueFd, std::string> open_read(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error());
  return fd;
}

// read() until `n` bytes or end of file; -1 with errno on failure.
ssize_t read_full(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::uint16_t get16(const unsigned char* p, bool little) {
  return little ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t get32(const unsigned char* p, bool little) {
  return little ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24
                : std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                      std::uint32_t(p[3]);
}

// The orientation tag (0x0112, SHORT) of IFD0 in an EXIF block; the block
// may start with "Exif\0\0" or directly with the TIFF header.
std::optional<std::uint16_t> exif_orientation(const unsigned char* p, std::size_t n) {
  if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
    p += 6;
    n -= 6;
  }
  if (n < 8) return std::nullopt;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') little = true;
  else if (p[0] == 'M' && p[1] == 'M') little = false;
  else return std::nullopt;
  if (get16(p + 2, little) != 42) return std::nullopt;
  std::uint64_t ifd = get32(p + 4, little);
  if (ifd + 2 > n) return std::nullopt;
  std::uint32_t count = get16(p + ifd, little);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t e = ifd + 2 + std::uint64_t(i) * 12;
    if (e + 12 > n) return std::nullopt;
    if (get16(p + e, little) != 0x0112) continue;
    if (get16(p + e + 2, little) != 3 || get32(p + e + 4, little) < 1) return std::nullopt;
    return get16(p + e + 8, little);
  }
  return std::nullopt;
}

// Anonymous memory for big, short-lived buffers: it comes from the kernel
// already zero, in huge pages where it can (far fewer page faults than
// malloc's small pages, and no memset), and goes back to the system at once.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Maps at least `bytes` bytes; returns the start, aligned to a huge page, and
// sets `map` and `length` to what munmap must be given. Null on failure.
void* map_huge(std::size_t bytes, void*& map, std::size_t& length) {
  length = bytes + kHugePage;  // slack to start on a huge-page boundary
  map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    map = nullptr;
    length = 0;
    return nullptr;
  }
  auto start = (reinterpret_cast<std::uintptr_t>(map) + kHugePage - 1) & ~(kHugePage - 1);
  ::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

// A decoded picture that only the reduction reads goes to scratch memory
// when it is at least this big.
constexpr std::uint64_t kScratchMinimum = 2 * kHugePage;

// Scratch memory for one decoded picture.
class Scratch {
 public:
  Scratch() = default;
  Scratch(Scratch&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), length_(std::exchange(o.length_, 0)),
        data_(std::exchange(o.data_, nullptr)) {}
  Scratch& operator=(Scratch&& o) noexcept {
    std::swap(map_, o.map_);
    std::swap(length_, o.length_);
    std::swap(data_, o.data_);
    return *this;
  }
  ~Scratch() {
    if (map_) ::munmap(map_, length_);
  }
  bool allocate(std::size_t bytes) {
    data_ = static_cast<std::uint8_t*>(map_huge(bytes, map_, length_));
    return data_ != nullptr;
  }
  std::uint8_t* data() const { return data_; }

 private:
  void* map_ = nullptr;
  std::size_t length_ = 0;
  std::uint8_t* data_ = nullptr;
};

// One decode: the picture as the decoder produced it (stored axes, perhaps
// scaled in the DCT), the stored dimensions and the transform to show it.
struct Decoded {
  Image image;
  Scratch scratch;  // holds the pixels instead of `image.pixels` when set
  Size original;
  Orientation orientation = Orientation::None;
};

Orientation wanted(const Turn& turn, std::optional<std::uint16_t> own) {
  if (turn.flip) return from_flip(*turn.flip);
  return own ? from_exif(*own) : Orientation::None;
}

Size swapped(Size s, bool swap) { return swap ? Size{s.height, s.width} : s; }

// ---------------------------------------------------------------- JPEG

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// libjpeg only warns about corrupt or truncated data and fills in grey;
// a preview of such a file must fail so the next decoder gets its turn.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0) jpeg_fail(cinfo);
}

void jpeg_errors(JpegError& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_message;
  err.message[0] = 0;
}

// Reads the JPEG straight from the file descriptor through one buffer.
struct FdSource {
  jpeg_source_mgr pub;
  int fd;
  JOCTET* buffer;
  std::size_t capacity;
  int error;  // errno of a failed read
};

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FdSource*>(cinfo->src);
  ssize_t n;
  do {
    n = ::read(src->fd, src->buffer, src->capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    src->error = errno;
    ERREXIT(cinfo, JERR_FILE_READ);
  }
  if (n == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);  // becomes an error in jpeg_message
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<FdSource*>(cinfo->src);
  if (count <= 0) return;
  auto n = static_cast<std::size_t>(count);
  while (n > src->pub.bytes_in_buffer) {
    n -= src->pub.bytes_in_buffer;
    source_fill(cinfo);
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

// ------------------------------------------------ whole-image coefficients

// A multi-scan (progressive) file keeps every DCT coefficient of the picture
// until its last scan. libjpeg would take those arrays from malloc and clear
// them with memset, touching every page of them twice; here they live in one
// anonymous mapping, which the kernel hands out already zero (in huge pages
// where it can) and which goes back to the system when the decode ends. The
// store replaces the block-array methods of libjpeg's memory manager (a
// public interface); every other allocation stays with the library.
struct BlockArray {
  JDIMENSION rows;
  JDIMENSION blocks_per_row;
  JDIMENSION max_access;
  JBLOCKARRAY row;  // row pointers into the mapping, once realised
  BlockArray* next;
};

struct CoefficientStore {
  jpeg_memory_mgr library;      // the library's own methods
  BlockArray* arrays = nullptr;  // requested, in the library's image pool
  void* map = nullptr;
  std::size_t map_bytes = 0;
  std::uint64_t limit = 0;  // the most the arrays may take
};

CoefficientStore& store_of(j_common_ptr cinfo) { return *static_cast<CoefficientStore*>(cinfo->client_data); }

void store_unmap(CoefficientStore& s) {
  if (s.map) ::munmap(s.map, s.map_bytes);
  s.map = nullptr;
  s.map_bytes = 0;
}

jvirt_barray_ptr store_request(j_common_ptr cinfo, int pool, boolean, JDIMENSION blocks_per_row, JDIMENSION rows,
                               JDIMENSION max_access) {
  CoefficientStore& s = store_of(cinfo);
  if (pool != JPOOL_IMAGE) ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool);
  auto* a = static_cast<BlockArray*>(s.library.alloc_small(cinfo, JPOOL_IMAGE, sizeof(BlockArray)));
  *a = BlockArray{rows, blocks_per_row, max_access, nullptr, s.arrays};
  s.arrays = a;
  return reinterpret_cast<jvirt_barray_ptr>(a);
}

// Every array is requested before the decode starts and realised once, here.
void store_realize(j_common_ptr cinfo) {
  CoefficientStore& s = store_of(cinfo);
  std::uint64_t pointers = 0, blocks = 0;
  for (BlockArray* a = s.arrays; a; a = a->next) {
    if (a->row) continue;
    if (s.map) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
    pointers += std::uint64_t(a->rows) * sizeof(JBLOCKROW);
    blocks += std::uint64_t(a->rows) * a->blocks_per_row * sizeof(JBLOCK);
  }
  const std::uint64_t bytes = pointers + blocks;
  if (bytes == 0) return s.library.realize_virt_arrays(cinfo);
  if (bytes > s.limit) ERREXIT(cinfo, JERR_NO_BACKING_STORE);
  void* at = map_huge(static_cast<std::size_t>(bytes), s.map, s.map_bytes);
  if (!at) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  auto start = reinterpret_cast<std::uintptr_t>(at);
  auto* block = reinterpret_cast<JBLOCK*>(start);
  auto* row = reinterpret_cast<JBLOCKROW*>(start + blocks);
  for (BlockArray* a = s.arrays; a; a = a->next) {
    if (a->row) continue;
    a->row = row;
    for (JDIMENSION r = 0; r < a->rows; ++r, block += a->blocks_per_row) *row++ = block;
  }
  // What the arrays take is no longer the library's to spend.
  cinfo->mem->max_memory_to_use = static_cast<long>(s.limit - bytes);
  s.library.realize_virt_arrays(cinfo);
}

JBLOCKARRAY store_access(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION start, JDIMENSION rows, boolean) {
  auto* a = reinterpret_cast<BlockArray*>(ptr);
  if (!a->row || rows > a->max_access || start > a->rows || rows > a->rows - start)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  return a->row + start;
}

void store_free_pool(j_common_ptr cinfo, int pool) {
  CoefficientStore& s = store_of(cinfo);
  if (pool == JPOOL_IMAGE) {
    store_unmap(s);
    s.arrays = nullptr;
  }
  s.library.free_pool(cinfo, pool);
}

void store_destruct(j_common_ptr cinfo) {
  CoefficientStore& s = store_of(cinfo);
  store_unmap(s);
  s.arrays = nullptr;
  s.library.self_destruct(cinfo);
}

// After jpeg_create_decompress; cinfo->client_data is the store.
void store_install(jpeg_decompress_struct* cinfo) {
  CoefficientStore& s = *static_cast<CoefficientStore*>(cinfo->client_data);
  s.library = *cinfo->mem;
  cinfo->mem->request_virt_barray = store_request;
  cinfo->mem->realize_virt_arrays = store_realize;
  cinfo->mem->access_virt_barray = store_access;
  cinfo->mem->free_pool = store_free_pool;
  cinfo->mem->self_destruct = store_destruct;
}

struct JpegJob {
  // inputs
  int fd = -1;
  const Turn* turn = nullptr;
  std::optional<std::uint32_t> size;
  // state
  jpeg_decompress_struct cinfo;
  JpegError err;
  FdSource src;
  CoefficientStore store;
  std::vector<JOCTET> input;
  std::vector<JSAMPROW> rows;
  std::vector<JSAMPLE> cmyk;
  // outputs
  Decoded* out = nullptr;
  std::uint64_t needed = 0;  // set when the output is over the limit
  std::uint64_t held = 0;    // bytes of the whole-image budget, given back by decode_jpeg
  bool no_memory = false;
};

// Adobe CMYK (as Photoshop writes it, inverted) or plain CMYK to RGB.
void cmyk_to_rgb(const JSAMPLE* in, std::uint8_t* out, std::uint32_t n, bool inverted) {
  for (std::uint32_t i = 0; i < n; ++i, in += 4, out += 3) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// The process-wide budget of whole-image coefficient buffers: decodes of
// progressive files wait while others hold it, so three previews of large
// progressive photos at once do not triple the peak memory. One decode alone
// may always take more than the budget (it is bounded by kMemoryLimit).
class Budget {
 public:
  explicit Budget(std::uint64_t total) : total_(total) {}
  std::uint64_t acquire(std::uint64_t n) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return used_ == 0 || used_ + n <= total_; });
    used_ += n;
    return n;
  }
  void release(std::uint64_t n) {
    if (n == 0) return;
    std::lock_guard lk(m_);
    used_ -= n;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t used_ = 0;
  const std::uint64_t total_;
};
Budget whole_image_buffers(std::uint64_t(64) << 20);

// Only trivially destructible locals live between setjmp and a longjmp;
// everything with a destructor is in the job.
bool jpeg_run(JpegJob* job) {
  jpeg_decompress_struct* cinfo = &job->cinfo;
  cinfo->err = &job->err.pub;
  cinfo->client_data = &job->store;
  jpeg_errors(job->err);
  if (setjmp(job->err.jump)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  store_install(cinfo);
  job->src.pub.init_source = source_init;
  job->src.pub.fill_input_buffer = source_fill;
  job->src.pub.skip_input_data = source_skip;
  job->src.pub.resync_to_restart = jpeg_resync_to_restart;
  job->src.pub.term_source = source_term;
  job->src.pub.bytes_in_buffer = 0;
  job->src.pub.next_input_byte = nullptr;
  cinfo->src = &job->src.pub;
  if (!job->turn->flip) jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);

  Decoded& out = *job->out;
  out.original = {cinfo->image_width, cinfo->image_height};
  std::optional<std::uint16_t> own;
  if (!job->turn->flip) {
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m && !own; m = m->next)
      if (m->marker == JPEG_APP0 + 1) own = exif_orientation(m->data, m->data_length);
  }
  out.orientation = wanted(*job->turn, own);

  unsigned eighths = 8;
  Size target{};
  if (job->size) {
    bool swap = swaps_axes(out.orientation);
    target = swapped(fit(swapped(out.original, swap), *job->size), swap);
    eighths = dct_scale(out.original, target);
  }
  cinfo->scale_num = eighths;
  cinfo->scale_denom = 8;
  bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cinfo->jpeg_color_space == JCS_GRAYSCALE) cinfo->out_color_space = JCS_GRAYSCALE;
  else if (cmyk) cinfo->out_color_space = JCS_CMYK;
  else cinfo->out_color_space = JCS_RGB;
  // Fast and still exact enough for a picture that is scaled down next.
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->do_block_smoothing = FALSE;
  jpeg_calc_output_dimensions(cinfo);

  Image& img = out.image;
  img.width = cinfo->output_width;
  img.height = cinfo->output_height;
  img.channels = cinfo->out_color_space == JCS_GRAYSCALE ? 1 : 3;
  img.depth = 8;
  std::uint64_t bytes = picture_bytes(img.width, img.height, img.channels);
  if (bytes > kMemoryLimit) {
    job->needed = bytes;
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // What remains of the limit bounds the whole-image coefficient arrays
  // (progressive and multi-scan files) and libjpeg's own buffers together.
  cinfo->mem->max_memory_to_use = static_cast<long>(kMemoryLimit - bytes);
  job->store.limit = kMemoryLimit - bytes;
  // Such a file keeps every DCT coefficient of the whole picture (two bytes
  // each) until its last scan, whatever the output size: those buffers share
  // one budget across the process.
  if (jpeg_has_multiple_scans(cinfo)) {
    std::uint64_t coefficients = 0;
    for (int c = 0; c < cinfo->num_components; ++c)
      coefficients += std::uint64_t(cinfo->comp_info[c].width_in_blocks + 1) *
                      (cinfo->comp_info[c].height_in_blocks + 1) * DCTSIZE2 * sizeof(JCOEF);
    job->held = whole_image_buffers.acquire(coefficients);
  }
  jpeg_start_decompress(cinfo);

  std::size_t row = img.row_bytes();
  unsigned batch = std::max(1, cinfo->rec_outbuf_height);
  // A big picture that the reduction reads once goes to scratch memory; a
  // small one is cheaper in the heap, whose pages are usually mapped already.
  const bool reduced = job->size && Size{img.width, img.height} != target && bytes >= kScratchMinimum;
  try {
    if (!reduced) img.pixels.resize(bytes);
    else if (!out.scratch.allocate(bytes)) job->no_memory = true;
    job->rows.resize(batch);
    if (cmyk) job->cmyk.resize(std::size_t(img.width) * 4 * batch);
  } catch (const std::bad_alloc&) {
    job->no_memory = true;
  }
  if (job->no_memory) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  bool inverted = cinfo->saw_Adobe_marker;
  std::uint8_t* pixels = reduced ? out.scratch.data() : img.pixels.data();
  while (cinfo->output_scanline < cinfo->output_height) {
    unsigned first = cinfo->output_scanline;
    unsigned want = std::min(batch, cinfo->output_height - first);
    for (unsigned i = 0; i < want; ++i)
      job->rows[i] = cmyk ? job->cmyk.data() + std::size_t(i) * img.width * 4
                          : pixels + std::size_t(first + i) * row;
    unsigned got = jpeg_read_scanlines(cinfo, job->rows.data(), want);
    if (cmyk)
      for (unsigned i = 0; i < got; ++i)
        cmyk_to_rgb(job->rows[i], pixels + std::size_t(first + i) * row, img.width, inverted);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

std::expected<Decoded, std::string> decode_jpeg(int fd, const Turn& turn, std::optional<std::uint32_t> size) {
  Decoded out;
  JpegJob job;
  job.fd = fd;
  job.turn = &turn;
  job.size = size;
  job.out = &out;
  job.input.resize(1 << 16);
  job.src = FdSource{};
  job.src.fd = fd;
  job.src.buffer = job.input.data();
  job.src.capacity = job.input.size();
  job.src.error = 0;
  bool decoded = jpeg_run(&job);
  whole_image_buffers.release(job.held);
  if (!decoded) {
    if (job.src.error) return std::unexpected(base::os_error(job.src.error));
    if (job.needed) return std::unexpected(limit_text(job.needed));
    if (job.no_memory) return std::unexpected(std::string("out of memory"));
    if (job.err.pub.msg_code == JERR_NO_BACKING_STORE) return std::unexpected(kLimitExceeded);
    return std::unexpected(std::string(job.err.message));
  }
  return out;
}

// ---------------------------------------------------------------- PNG

struct PngJob {
  FILE* file = nullptr;
  const Turn* turn = nullptr;
  Decoded* out = nullptr;
  std::vector<png_bytep> rows;
  char message[256] = {0};
  std::uint64_t needed = 0;
  bool no_memory = false;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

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
  png_init_io(png, job->file);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);  // no limit on dimensions
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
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
    own = exif_orientation(exif, exif_size);
  job->out->orientation = wanted(*job->turn, own);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::expected<Decoded, std::string> decode_png(base::UniqueFd fd, const Turn& turn) {
  FILE* file = ::fdopen(fd.get(), "rb");
  if (!file) return std::unexpected(base::last_os_error());
  fd.release();
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  Decoded out;
  PngJob job;
  job.file = file;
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

// ---------------------------------------------------------------- TIFF

struct TiffMessages {
  std::string error;
};

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffMessages*>(user);
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = module && *module ? std::string(module) + ": " + buf : std::string(buf);
  }
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffHandle {
  TIFF* tif = nullptr;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

std::string tiff_text(const TiffMessages& m, const char* fallback) {
  return m.error.empty() ? std::string(fallback) : m.error;
}

// Copies `rows` decoded rows of `columns` pixels with `spp` samples each
// into the picture, keeping the first `channels` samples of each pixel.
template <class T>
void copy_samples(const unsigned char* in, std::size_t in_row, unsigned char* out, std::size_t out_row,
                  std::uint32_t columns, std::uint32_t rows, unsigned spp, unsigned channels, bool invert) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const T* s = reinterpret_cast<const T*>(in + y * in_row);
    T* d = reinterpret_cast<T*>(out + y * out_row);
    if (spp == channels && !invert) {
      std::memcpy(d, s, std::size_t(columns) * channels * sizeof(T));
      continue;
    }
    for (std::uint32_t x = 0; x < columns; ++x, s += spp, d += channels)
      for (unsigned c = 0; c < channels; ++c) d[c] = invert ? T(~s[c]) : s[c];
  }
}

std::expected<Decoded, std::string> decode_tiff(base::UniqueFd fd, const fs::path& path, const Turn& turn) {
  TiffMessages messages;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return std::unexpected(std::string("out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, &messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMemoryLimit));
  // "m": no memory mapping, so a file shortened while it is read fails
  // with an error instead of a bus error.
  TiffHandle h;
  h.tif = TIFFFdOpenExt(fd.get(), path.c_str(), "rm", opts);
  TIFFOpenOptionsFree(opts);
  if (!h.tif) return std::unexpected(tiff_text(messages, "not a readable TIFF file"));
  fd.release();  // TIFFClose closes it
  TIFF* tif = h.tif;

  Decoded out;
  std::uint32_t width = 0, height = 0;
  std::uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT,
                compression = COMPRESSION_NONE, orientation = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  std::optional<std::uint16_t> own;
  if (!turn.flip && TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation)) own = orientation;
  if (width == 0 || height == 0) return std::unexpected(std::string("TIFF image has no pixels"));
  out.original = {width, height};
  out.orientation = wanted(turn, own);

  if (has_photometric && photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  bool direct = has_photometric && (bps == 8 || bps == 16) && format == SAMPLEFORMAT_UINT &&
                (planar == PLANARCONFIG_CONTIG || spp == 1) &&
                ((grey && spp >= 1) || (photometric == PHOTOMETRIC_RGB && spp >= 3));

  Image& img = out.image;
  img.width = width;
  img.height = height;
  if (direct) {
    img.channels = grey ? 1 : 3;
    img.depth = bps;
    std::uint64_t bytes = picture_bytes(width, height, img.pixel_bytes());
    if (bytes > kMemoryLimit) return std::unexpected(limit_text(bytes));
    bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    std::size_t bytes_per_sample = bps / 8;
    std::size_t row = img.row_bytes();
    std::vector<unsigned char> buffer;
    try {
      img.pixels.resize(bytes);
      buffer.resize(TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFStripSize(tif));
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("out of memory"));
    }
    if (buffer.empty()) return std::unexpected(tiff_text(messages, "TIFF image has no data"));
    auto copy = [&](const unsigned char* in, std::size_t in_row, std::uint32_t x, std::uint32_t y,
                    std::uint32_t columns, std::uint32_t rows) {
      unsigned char* o = img.pixels.data() + std::size_t(y) * row + std::size_t(x) * img.pixel_bytes();
      if (bps == 8)
        copy_samples<std::uint8_t>(in, in_row, o, row, columns, rows, spp, img.channels, invert);
      else
        copy_samples<std::uint16_t>(in, in_row, o, row, columns, rows, spp, img.channels, invert);
    };
    if (TIFFIsTiled(tif)) {
      std::uint32_t tw = 0, th = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
      if (tw == 0 || th == 0) return std::unexpected(tiff_text(messages, "bad TIFF tile size"));
      std::size_t in_row = std::size_t(tw) * spp * bytes_per_sample;
      if (in_row * th > buffer.size()) return std::unexpected(std::string("bad TIFF tile size"));
      for (std::uint32_t y = 0; y < height; y += th)
        for (std::uint32_t x = 0; x < width; x += tw) {
          if (TIFFReadTile(tif, buffer.data(), x, y, 0, 0) < 0)
            return std::unexpected(tiff_text(messages, "TIFF tile cannot be read"));
          copy(buffer.data(), in_row, x, y, std::min(tw, width - x), std::min(th, height - y));
        }
    } else {
      std::uint32_t per_strip = height;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &per_strip);
      per_strip = std::clamp<std::uint32_t>(per_strip, 1, height);
      std::size_t in_row = std::size_t(width) * spp * bytes_per_sample;
      for (std::uint32_t y = 0, strip = 0; y < height; y += per_strip, ++strip) {
        std::uint32_t rows = std::min(per_strip, height - y);
        if (in_row * rows > buffer.size()) return std::unexpected(std::string("bad TIFF strip size"));
        tmsize_t got = TIFFReadEncodedStrip(tif, strip, buffer.data(), static_cast<tmsize_t>(in_row * rows));
        if (got < 0 || static_cast<std::size_t>(got) < in_row * rows)
          return std::unexpected(tiff_text(messages, "TIFF strip cannot be read"));
        copy(buffer.data(), in_row, 0, y, width, rows);
      }
    }
    return out;
  }

  // Everything else (palette, 1-4 bits, CMYK, YCbCr, separate planes) goes
  // through libtiff's RGBA reader: 8-bit RGBA.
  char emsg[1024] = {0};
  if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(std::string(emsg));
  img.channels = 4;
  img.depth = 8;
  std::uint64_t bytes = picture_bytes(width, height, 4);
  if (bytes > kMemoryLimit) return std::unexpected(limit_text(bytes));
  try {
    img.pixels.resize(bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageBegin(&rgba, tif, 1, emsg)) return std::unexpected(std::string(emsg));
  // Rows in stored order; the orientation is applied by the caller.
  rgba.orientation = ORIENTATION_TOPLEFT;
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  auto* raster = reinterpret_cast<std::uint32_t*>(img.pixels.data());
  int ok = TIFFRGBAImageGet(&rgba, raster, width, height);
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return std::unexpected(tiff_text(messages, "TIFF image cannot be read"));
  // Packed ABGR words are R, G, B, A bytes on a little-endian machine.
  if constexpr (std::endian::native == std::endian::big)
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) raster[i] = __builtin_bswap32(raster[i]);
  return out;
}

// ---------------------------------------------------------------- PNM

// A small buffered reader for the header.
struct Reader {
  int fd;
  unsigned char buf[4096];
  std::size_t pos = 0, len = 0;
  int error = 0;
  int get() {
    if (pos == len) {
      ssize_t n = read_full(fd, buf, sizeof buf);
      if (n < 0) {
        error = errno;
        return -1;
      }
      pos = 0;
      len = static_cast<std::size_t>(n);
      if (len == 0) return -1;
    }
    return buf[pos++];
  }
};

std::expected<std::uint32_t, std::string> pnm_number(Reader& r, int& c) {
  for (;;) {
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = r.get();
    if (c != '#') break;
    while (c != '\n' && c != '\r' && c >= 0) c = r.get();
  }
  if (c < '0' || c > '9') {
    if (r.error) return std::unexpected(base::os_error(r.error));
    return std::unexpected(std::string(c < 0 ? "PNM header is cut short" : "bad PNM header"));
  }
  std::uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + unsigned(c - '0');
    if (v > UINT32_MAX) return std::unexpected(std::string("PNM header number out of range"));
    c = r.get();
  }
  return static_cast<std::uint32_t>(v);
}

std::expected<Decoded, std::string> decode_pnm(int fd) {
  Reader r;
  r.fd = fd;
  int p = r.get(), kind = r.get();
  if (p != 'P' || (kind != '5' && kind != '6'))
    return std::unexpected(std::string("unsupported PNM variant (only binary P5 and P6 are read)"));
  int c = r.get();
  auto w = pnm_number(r, c);
  if (!w) return std::unexpected(w.error());
  auto h = pnm_number(r, c);
  if (!h) return std::unexpected(h.error());
  auto maxval = pnm_number(r, c);
  if (!maxval) return std::unexpected(maxval.error());
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::unexpected(std::string("bad PNM header"));
  if (*w == 0 || *h == 0) return std::unexpected(std::string("PNM image has no pixels"));
  if (*maxval == 0 || *maxval > 65535) return std::unexpected(std::string("bad PNM maximum value"));

  Decoded out;
  Image& img = out.image;
  img.width = *w;
  img.height = *h;
  img.channels = kind == '6' ? 3 : 1;
  img.depth = *maxval > 255 ? 16 : 8;
  out.original = {img.width, img.height};
  std::uint64_t bytes = picture_bytes(img.width, img.height, img.pixel_bytes());
  if (bytes > kMemoryLimit) return std::unexpected(limit_text(bytes));
  try {
    img.pixels.resize(bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  std::size_t have = std::min<std::size_t>(r.len - r.pos, bytes);
  std::memcpy(img.pixels.data(), r.buf + r.pos, have);
  ssize_t n = read_full(fd, img.pixels.data() + have, bytes - have);
  if (n < 0) return std::unexpected(base::last_os_error());
  if (have + static_cast<std::size_t>(n) < bytes) return std::unexpected(std::string("PNM pixel data is cut short"));

  std::size_t samples = bytes / (img.depth / 8);
  if (img.depth == 16) {
    auto* s = reinterpret_cast<std::uint16_t*>(img.pixels.data());
    for (std::size_t i = 0; i < samples; ++i) {
      std::uint32_t v = std::uint32_t(img.pixels[2 * i]) << 8 | img.pixels[2 * i + 1];
      if (*maxval != 65535) v = std::min<std::uint32_t>((v * 65535 + *maxval / 2) / *maxval, 65535);
      s[i] = static_cast<std::uint16_t>(v);
    }
  } else if (*maxval != 255) {
    for (auto& v : img.pixels) v = static_cast<std::uint8_t>(std::min<std::uint32_t>((v * 255u + *maxval / 2) / *maxval, 255));
  }
  return out;
}

// ---------------------------------------------------------------- dispatch

std::expected<Decoded, std::string> decode(const fs::path& path, const Turn& turn,
                                           std::optional<std::uint32_t> size) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  unsigned char head[16] = {0};
  ssize_t n = ::pread(fd->get(), head, sizeof head, 0);
  if (n < 0) return std::unexpected(base::last_os_error());
  Format format = sniff({head, static_cast<std::size_t>(n)});
  if (format == Format::Unknown) format = by_extension(path);
  switch (format) {
    case Format::Jpeg: return decode_jpeg(fd->get(), turn, size);
    case Format::Png: return decode_png(std::move(*fd), turn);
    case Format::Tiff: return decode_tiff(std::move(*fd), path, turn);
    case Format::Pnm: return decode_pnm(fd->get());
    case Format::Unknown: break;
  }
  return std::unexpected(std::string("the image format could not be determined"));
}

// ---------------------------------------------------------------- scaling

// The pixels a reduction reads: an Image's own, or a scratch buffer laid
// out the same way.
struct Source {
  const std::uint8_t* pixels;
  std::uint32_t width, height;
  std::size_t row_bytes;
};

Source source_of(const Image& image, const std::uint8_t* pixels) {
  return {pixels, image.width, image.height, image.row_bytes()};
}

// For each output index: the first source index and the weights of the
// source indices it covers (their share of the output's footprint).
struct Taps {
  std::vector<std::uint32_t> first, offset;  // offset into weights, size n + 1
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.offset.resize(dst + 1);
  double scale = double(src) / dst;
  t.weights.reserve(std::size_t(std::ceil(scale) + 2) * dst);
  for (std::uint32_t o = 0; o < dst; ++o) {
    double lo = o * scale;
    double hi = o + 1 == dst ? double(src) : (o + 1) * scale;
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    auto last = std::min<std::uint32_t>(src, static_cast<std::uint32_t>(std::ceil(hi)));
    first = std::min(first, src - 1);
    t.first[o] = first;
    t.offset[o] = static_cast<std::uint32_t>(t.weights.size());
    for (std::uint32_t i = first; i < std::max(last, first + 1); ++i) {
      double w = std::min(hi, double(i) + 1) - std::max(lo, double(i));
      t.weights.push_back(static_cast<float>(std::max(w, 0.0) / (hi - lo)));
    }
  }
  t.offset[dst] = static_cast<std::uint32_t>(t.weights.size());
  return t;
}

// 16-bit samples: float weights.
template <class T, unsigned C>
void box(const Source& in, Image& out) {
  Taps xs = make_taps(in.width, out.width);
  Taps ys = make_taps(in.height, out.height);
  const std::size_t wide = std::size_t(out.width) * C;
  std::vector<float> hrow(wide), acc(wide);
  std::uint32_t cached = UINT32_MAX;
  constexpr float top = float((1u << (8 * sizeof(T))) - 1);

  auto horizontal = [&](std::uint32_t sy) {
    const T* src = reinterpret_cast<const T*>(in.pixels + std::size_t(sy) * in.row_bytes);
    float* h = hrow.data();
    for (std::uint32_t ox = 0; ox < out.width; ++ox, h += C) {
      const T* s = src + std::size_t(xs.first[ox]) * C;
      float sum[C] = {};
      for (std::uint32_t k = xs.offset[ox]; k < xs.offset[ox + 1]; ++k, s += C) {
        float w = xs.weights[k];
        for (unsigned c = 0; c < C; ++c) sum[c] += w * float(s[c]);
      }
      for (unsigned c = 0; c < C; ++c) h[c] = sum[c];
    }
  };

  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    std::uint32_t sy = ys.first[oy];
    for (std::uint32_t k = ys.offset[oy]; k < ys.offset[oy + 1]; ++k, ++sy) {
      if (sy != cached) {
        horizontal(sy);
        cached = sy;
      }
      float w = ys.weights[k];
      for (std::size_t i = 0; i < wide; ++i) acc[i] += w * hrow[i];
    }
    T* d = reinterpret_cast<T*>(out.pixels.data() + std::size_t(oy) * out.row_bytes());
    for (std::size_t i = 0; i < wide; ++i) d[i] = static_cast<T>(std::min(acc[i] + 0.5f, top));
  }
}

// The same footprints with integer weights in units of 1/65536 that add up
// to exactly 65536 for every output index. The footprint of output o is
// [o * src, (o + 1) * src) in units of 1/dst of a source pixel, so every
// overlap is a whole number; the weights are the differences of the rounded
// running sum, which keeps each of them within one unit of its exact share.
struct FixedTaps {
  std::vector<std::uint32_t> first, offset;  // offset into weights, size n + 1
  std::vector<std::uint32_t> weights;
};

constexpr unsigned kWeightBits = 16;

FixedTaps fixed_taps(std::uint32_t src, std::uint32_t dst) {
  FixedTaps t;
  t.first.resize(dst);
  t.offset.resize(dst + 1);
  t.weights.reserve((std::size_t(src) / dst + 2) * dst);
  for (std::uint32_t o = 0; o < dst; ++o) {
    const std::uint64_t lo = std::uint64_t(o) * src, hi = lo + src;
    const std::uint64_t first = lo / dst, last = (hi + dst - 1) / dst;  // source indices [first, last)
    t.first[o] = static_cast<std::uint32_t>(first);
    t.offset[o] = static_cast<std::uint32_t>(t.weights.size());
    std::uint64_t covered = 0, given = 0;
    for (std::uint64_t i = first; i < last; ++i) {
      covered += std::min(hi, (i + 1) * dst) - std::max(lo, i * dst);
      std::uint64_t upto = ((covered << kWeightBits) + src / 2) / src;
      t.weights.push_back(static_cast<std::uint32_t>(upto - given));
      given = upto;
    }
  }
  t.offset[dst] = static_cast<std::uint32_t>(t.weights.size());
  return t;
}

// The same taps with one length for every output index (the longest), the
// shorter ones padded with zero weights, so the inner loop has a fixed
// length; a window that would run past the end is moved back to end there.
struct EvenTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> weights;  // `count` per output index
  unsigned count = 0;
};

EvenTaps even_taps(const FixedTaps& t, std::uint32_t src) {
  EvenTaps e;
  const std::size_t dst = t.first.size();
  for (std::size_t o = 0; o < dst; ++o) e.count = std::max(e.count, t.offset[o + 1] - t.offset[o]);
  e.first.resize(dst);
  e.weights.assign(dst * e.count, 0);
  for (std::size_t o = 0; o < dst; ++o) {
    const std::uint32_t n = t.offset[o + 1] - t.offset[o];
    std::uint32_t first = t.first[o], skip = 0;
    if (first + e.count > src) {
      skip = first + e.count - src;
      first -= skip;
    }
    e.first[o] = first;
    std::copy_n(t.weights.begin() + t.offset[o], n, e.weights.begin() + o * e.count + skip);
  }
  return e;
}

// One source row through the horizontal taps, `T` taps each (0: any count).
template <unsigned C, unsigned T>
void horizontal8(const std::uint8_t* src, const EvenTaps& xs, std::uint32_t* h, std::uint32_t width) {
  const unsigned count = T ? T : xs.count;
  const std::uint32_t* w = xs.weights.data();
  for (std::uint32_t ox = 0; ox < width; ++ox, h += C, w += count) {
    const std::uint8_t* s = src + std::size_t(xs.first[ox]) * C;
    std::uint32_t sum[C] = {};
    for (unsigned k = 0; k < count; ++k)
      for (unsigned c = 0; c < C; ++c) sum[c] += w[k] * s[k * C + c];
    for (unsigned c = 0; c < C; ++c) h[c] = (sum[c] + 128) >> 8;
  }
}

// The vertical pass: whole rows at a time, which the compiler turns into
// vector instructions once its cost model lets it (the build's -O2 keeps to
// loops whose length it knows).
[[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void add_weighted(std::uint32_t* acc,
                                                                                   const std::uint32_t* h,
                                                                                   std::uint32_t w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += w * h[i];
}

[[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void store_row(std::uint8_t* d,
                                                                                const std::uint32_t* acc,
                                                                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((acc[i] + (1u << 23)) >> 24);
}

// 8-bit samples: two fixed-point passes. A horizontal sum is at most
// 255 << 16 and is kept with eight fraction bits (at most 65280); the
// vertical sum of those under weights adding up to 65536 stays below 2^32.
template <unsigned C>
void box8(const Source& in, Image& out) {
  const EvenTaps xs = even_taps(fixed_taps(in.width, out.width), in.width);
  FixedTaps ys = fixed_taps(in.height, out.height);
  const std::size_t wide = std::size_t(out.width) * C;
  std::vector<std::uint32_t> hrow(wide), acc(wide);
  std::uint32_t cached = UINT32_MAX;
  auto* row_pass = xs.count == 1   ? horizontal8<C, 1>
                   : xs.count == 2 ? horizontal8<C, 2>
                   : xs.count == 3 ? horizontal8<C, 3>
                   : xs.count == 4 ? horizontal8<C, 4>
                                   : horizontal8<C, 0>;
  auto horizontal = [&](std::uint32_t sy) {
    row_pass(in.pixels + std::size_t(sy) * in.row_bytes, xs, hrow.data(), out.width);
  };

  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(acc.begin(), acc.end(), 0u);
    std::uint32_t sy = ys.first[oy];
    for (std::uint32_t k = ys.offset[oy]; k < ys.offset[oy + 1]; ++k, ++sy) {
      std::uint32_t w = ys.weights[k];
      if (w == 0) continue;
      if (sy != cached) {
        horizontal(sy);
        cached = sy;
      }
      add_weighted(acc.data(), hrow.data(), w, wide);
    }
    store_row(out.pixels.data() + std::size_t(oy) * out.row_bytes(), acc.data(), wide);
  }
}

// Box reduction of `in` (laid out as `like`) to `to`.
Image reduce(const Image& like, const std::uint8_t* pixels, Size to) {
  Image out;
  out.width = to.width;
  out.height = to.height;
  out.channels = like.channels;
  out.depth = like.depth;
  out.pixels.resize(out.row_bytes() * out.height);
  const Source in = source_of(like, pixels);
  bool wide = like.depth == 16;
  switch (like.channels) {
    case 1: wide ? box<std::uint16_t, 1>(in, out) : box8<1>(in, out); break;
    case 2: wide ? box<std::uint16_t, 2>(in, out) : box8<2>(in, out); break;
    case 3: wide ? box<std::uint16_t, 3>(in, out) : box8<3>(in, out); break;
    default: wide ? box<std::uint16_t, 4>(in, out) : box8<4>(in, out); break;
  }
  return out;
}

// Moves pixels of `bytes` bytes each from `in` to `out` under a transform.
template <std::size_t P>
void transform(const Image& in, Image& out, Orientation o) {
  const std::int64_t w = in.width, h = in.height;
  const std::int64_t row = static_cast<std::int64_t>(in.row_bytes()), px = P;
  // Source of destination (dx, dy): x = ax*dx + bx*dy + cx, y = ay*dx + by*dy + cy.
  std::int64_t ax = 1, bx = 0, cx = 0, ay = 0, by = 1, cy = 0;
  switch (o) {
    case Orientation::None: break;
    case Orientation::MirrorLeftRight: ax = -1, cx = w - 1; break;
    case Orientation::MirrorTopBottom: by = -1, cy = h - 1; break;
    case Orientation::Rotate180: ax = -1, cx = w - 1, by = -1, cy = h - 1; break;
    case Orientation::Rotate90: ax = 0, bx = 1, ay = -1, by = 0, cy = h - 1; break;
    case Orientation::Rotate270: ax = 0, bx = -1, cx = w - 1, ay = 1, by = 0; break;
    case Orientation::Rotate90MirrorLeftRight: ax = 0, bx = 1, ay = 1, by = 0; break;
    case Orientation::Rotate270MirrorLeftRight: ax = 0, bx = -1, cx = w - 1, ay = -1, by = 0, cy = h - 1; break;
  }
  const std::int64_t step = ay * row + ax * px;
  const unsigned char* base = in.pixels.data();
  for (std::uint32_t dy = 0; dy < out.height; ++dy) {
    const unsigned char* s = base + (by * dy + cy) * row + (bx * dy + cx) * px;
    unsigned char* d = out.pixels.data() + std::size_t(dy) * out.row_bytes();
    for (std::uint32_t dx = 0; dx < out.width; ++dx, s += step, d += P) std::memcpy(d, s, P);
  }
}

// ---------------------------------------------------------------- encoding

struct StringDest {
  jpeg_destination_mgr pub;
  std::string* out;
  bool no_memory;
};

constexpr std::size_t kDestChunk = 1 << 16;

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data());
  d->pub.free_in_buffer = d->out->size();
}
boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  std::size_t used = d->out->size();
  try {
    d->out->resize(used * 2);
  } catch (const std::bad_alloc&) {
    d->no_memory = true;
  }
  if (d->no_memory) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data() + used);
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}
void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

struct JpegWriteJob {
  const Image* image = nullptr;
  int quality = kJpegQuality;
  jpeg_compress_struct cinfo;
  JpegError err;
  StringDest dest;
  std::string out;
  std::vector<JSAMPROW> rows;
};

bool jpeg_write_run(JpegWriteJob* job) {
  jpeg_compress_struct* cinfo = &job->cinfo;
  cinfo->err = &job->err.pub;
  jpeg_errors(job->err);
  if (setjmp(job->err.jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  job->dest.pub.init_destination = dest_init;
  job->dest.pub.empty_output_buffer = dest_empty;
  job->dest.pub.term_destination = dest_term;
  job->dest.out = &job->out;
  job->dest.no_memory = false;
  cinfo->dest = &job->dest.pub;
  const Image& img = *job->image;
  cinfo->image_width = img.width;
  cinfo->image_height = img.height;
  cinfo->input_components = static_cast<int>(img.channels);
  cinfo->in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, job->quality, TRUE);
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->optimize_coding = FALSE;
  jpeg_start_compress(cinfo, TRUE);
  jpeg_write_scanlines(cinfo, job->rows.data(), img.height);
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

struct PngWriteJob {
  const Image* image = nullptr;
  std::string out;
  std::vector<png_bytep> rows;
  char message[256] = {0};
};

void png_write_data(png_structp png, png_bytep data, png_size_t n) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    job->out.append(reinterpret_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  if (failed) png_error(png, "out of memory");
}
void png_flush_data(png_structp) {}

[[noreturn]] void png_write_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}

bool png_write_run(PngWriteJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, png_write_fail, png_warn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, job, png_write_data, png_flush_data);
  const Image& img = *job->image;
  int type = img.channels == 1 ? PNG_COLOR_TYPE_GRAY : img.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(png, info, img.width, img.height, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_write_image(png, job->rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool valid_picture(const Image& image) {
  return image.width > 0 && image.height > 0 && image.pixels.size() == image.row_bytes() * image.height;
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<std::uint16_t> exif_block_orientation(std::span<const unsigned char> block) {
  return exif_orientation(block.data(), block.size());
}

Orientation from_exif(std::int64_t value) {
  switch (value) {
    case 2: return Orientation::MirrorLeftRight;
    case 3: return Orientation::Rotate180;
    case 4: return Orientation::MirrorTopBottom;
    case 5: return Orientation::Rotate90MirrorLeftRight;
    case 6: return Orientation::Rotate90;
    case 7: return Orientation::Rotate270MirrorLeftRight;
    case 8: return Orientation::Rotate270;
    default: return Orientation::None;
  }
}

Orientation from_flip(std::int64_t flip) {
  switch (flip) {
    case 1: return Orientation::MirrorLeftRight;
    case 2: return Orientation::MirrorTopBottom;
    case 3: return Orientation::Rotate180;
    case 4: return Orientation::Rotate90MirrorLeftRight;
    case 5: return Orientation::Rotate270;
    case 6: return Orientation::Rotate90;
    case 7: return Orientation::Rotate270MirrorLeftRight;
    default: return Orientation::None;
  }
}

bool swaps_axes(Orientation o) {
  return o == Orientation::Rotate90 || o == Orientation::Rotate270 || o == Orientation::Rotate90MirrorLeftRight ||
         o == Orientation::Rotate270MirrorLeftRight;
}

Format sniff(std::span<const unsigned char> h) {
  auto starts = [&](std::initializer_list<unsigned char> magic) {
    return h.size() >= magic.size() && std::equal(magic.begin(), magic.end(), h.begin());
  };
  if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A}) || starts({'I', 'I', 0x2B, 0x00}) ||
      starts({'M', 'M', 0x00, 0x2B}))
    return Format::Tiff;
  if (h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7') return Format::Pnm;
  return Format::Unknown;
}

Format by_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return Format::Unknown;
  ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif" || ext == "jif") return Format::Jpeg;
  if (ext == "png" || ext == "apng") return Format::Png;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm" || ext == "pam") return Format::Pnm;
  return Format::Unknown;
}

Size fit(Size image, std::uint32_t size) {
  if (image.width == 0 || image.height == 0) return image;
  std::uint32_t d = std::min(size, std::max(image.width, image.height));
  double r = std::min(double(d) / image.width, double(d) / image.height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(double(v) * r)));
  };
  return {side(image.width), side(image.height)};
}

std::uint32_t dct_scale(Size stored, Size target) {
  for (std::uint32_t n = 1; n < 8; ++n) {
    std::uint64_t w = (std::uint64_t(stored.width) * n + 7) / 8;
    std::uint64_t h = (std::uint64_t(stored.height) * n + 7) / 8;
    if (w >= target.width && h >= target.height) return n;
  }
  return 8;
}

std::expected<Image, std::string> read_image(const fs::path& path) {
  auto d = decode(path, Turn{}, std::nullopt);
  if (!d) return std::unexpected(d.error());
  orient(d->image, d->orientation);
  return std::move(d->image);
}

std::expected<Image, std::string> decode_preview(const fs::path& source, std::uint32_t size, Turn turn) {
  auto d = decode(source, turn, size);
  if (!d) return std::unexpected(d.error());
  bool swap = swaps_axes(d->orientation);
  Size target = swapped(fit(swapped(d->original, swap), size), swap);
  Image img;
  if (d->scratch.data()) {
    img = reduce(d->image, d->scratch.data(), target);
    d->scratch = Scratch();  // given back before the encoder runs
  } else {
    img = std::move(d->image);
    if (Size{img.width, img.height} != target) img = resize_box(img, target);
  }
  orient(img, d->orientation);
  return to_rgb8(std::move(img));
}

Image resize_box(const Image& image, Size to) {
  if (Size{image.width, image.height} == to || to.width == 0 || to.height == 0) return image;
  return reduce(image, image.pixels.data(), to);
}

void orient(Image& image, Orientation o) {
  if (o == Orientation::None) return;
  Image out;
  out.channels = image.channels;
  out.depth = image.depth;
  out.width = swaps_axes(o) ? image.height : image.width;
  out.height = swaps_axes(o) ? image.width : image.height;
  out.pixels.resize(image.pixels.size());
  switch (image.pixel_bytes()) {
    case 1: transform<1>(image, out, o); break;
    case 2: transform<2>(image, out, o); break;
    case 3: transform<3>(image, out, o); break;
    case 4: transform<4>(image, out, o); break;
    case 6: transform<6>(image, out, o); break;
    default: transform<8>(image, out, o); break;
  }
  image = std::move(out);
}

Image to_rgb8(Image image) {
  if (image.channels == 3 && image.depth == 8) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 3;
  out.depth = 8;
  std::size_t n = std::size_t(image.width) * image.height;
  out.pixels.resize(n * 3);
  std::uint8_t* d = out.pixels.data();
  const unsigned ch = image.channels;
  auto convert = [&](auto sample) {
    for (std::size_t i = 0; i < n; ++i, d += 3) {
      if (ch < 3) {
        d[0] = d[1] = d[2] = sample(i * ch);
      } else {
        d[0] = sample(i * ch);
        d[1] = sample(i * ch + 1);
        d[2] = sample(i * ch + 2);
      }
    }
  };
  if (image.depth == 16) {
    const auto* s = reinterpret_cast<const std::uint16_t*>(image.pixels.data());
    convert([s](std::size_t k) { return static_cast<std::uint8_t>(s[k] >> 8); });
  } else {
    const std::uint8_t* s = image.pixels.data();
    convert([s](std::size_t k) { return s[k]; });
  }
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality) {
  if (!valid_picture(image) || image.depth != 8 || (image.channels != 1 && image.channels != 3))
    return std::unexpected(std::string("JPEG encoding needs an 8-bit grey or RGB picture"));
  JpegWriteJob job;
  job.image = &image;
  job.quality = quality;
  job.out.resize(std::max<std::size_t>(kDestChunk, std::size_t(image.width) * image.height / 4));
  job.rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    job.rows[y] = const_cast<JSAMPROW>(image.pixels.data() + std::size_t(y) * image.row_bytes());
  if (!jpeg_write_run(&job)) return std::unexpected(std::string(job.err.message));
  return std::move(job.out);
}

std::expected<std::string, std::string> encode_png(const Image& image) {
  if (!valid_picture(image) || image.depth != 8 || image.channels == 2)
    return std::unexpected(std::string("PNG encoding needs an 8-bit grey, RGB or RGBA picture"));
  PngWriteJob job;
  job.image = &image;
  job.rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    job.rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t(y) * image.row_bytes());
  if (!png_write_run(&job)) return std::unexpected(std::string(job.message[0] ? job.message : "out of memory"));
  return std::move(job.out);
}

base::Status write_jpeg(const fs::path& destination, const Image& image, int quality) {
  auto data = encode_jpeg(image, quality);
  if (!data) return std::unexpected(data.error());
  return base::write_file(destination, *data);
}

base::Status write_png(const fs::path& destination, const Image& image) {
  auto data = encode_png(image);
  if (!data) return std::unexpected(data.error());
  return base::write_file(destination, *data);
}

base::Status save_image(const fs::path& source, const fs::path& destination, std::uint32_t size, Turn turn,
                        std::optional<Size>& written) {
  auto image = decode_preview(source, size, turn);
  if (!image) return std::unexpected(image.error());
  written = Size{image->width, image->height};
  return write_jpeg(destination, *image);
}

}  // namespace imaging
