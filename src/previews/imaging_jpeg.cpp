// JPEG decoding (libjpeg-turbo): scaled in the DCT to the smallest size that
// still covers the preview, the whole-image coefficients of a multi-scan
// file in scratch memory under a process-wide budget, CMYK turned into RGB.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include "previews/imaging_internal.hpp"
#include "previews/ifd.hpp"
#include "previews/jpeg_glue.hpp"

// After jpeglib.h (through the glue), which it needs.
#include <jerror.h>

namespace imaging::detail {

namespace {

const std::string kLimitExceeded =
    "image too large: decoding needs more than the limit of " + std::to_string(kMemoryLimit) + " bytes";

// ------------------------------------------------ whole-image coefficients

// A multi-scan (progressive) file keeps every DCT coefficient of the picture
// until its last scan. libjpeg would take those arrays from malloc and clear
// them with memset, touching every page of them twice; here they live in one
// anonymous mapping, which the kernel hands out already zero (in huge pages
// where it can) and which goes back to the system when the decode ends. The
// store replaces the block-array methods of libjpeg's memory manager (a
// public interface); every other allocation stays with the library.
//
// A picture scaled in the DCT to k/8 (k < 8) is turned by an inverse DCT of
// k x k that reads only some coefficients of each block: the top-left k x k,
// or for libjpeg's reduced transform of 4 x 4 the rows and columns other
// than 4. Of such a component the store keeps only those, and of every other
// coefficient whether it is zero: a refining scan of successive
// approximation reads a bit for each coefficient already non-zero, so that
// much of them must stay known for the entropy data to be read right, but
// never their values. The library works on whole blocks in a window of the
// rows it asked for, filled from the kept values (a stand-in for each
// non-zero coefficient not kept) and folded back when it moves on; a scan of
// DC terms and the inverse DCT are given only what they read. At 3/8 a block
// takes 26 bytes instead of 128, at 4/8 106; the picture is the same. (The
// reduced transform of 2 x 2 keeps whole blocks.)
enum class Pass {
  Whole,   // a scan that may read or write any coefficient
  Dc,      // a progressive scan of DC terms, which reads and writes nothing else
  Output,  // the inverse DCT, which reads the kept coefficients alone
};

struct BlockArray {
  JDIMENSION rows;
  JDIMENSION blocks_per_row;
  JDIMENSION max_access;
  JBLOCKARRAY row;  // whole blocks: row pointers into the mapping, once realised
  BlockArray* next;
  // Kept coefficients (side > 0, the component's scaled DCT size):
  // kept_values(side) values per block, the bits of its non-zero
  // coefficients, and the window of whole blocks.
  int side = 0;
  JCOEF* values = nullptr;
  std::uint64_t* nonzero = nullptr;
  JBLOCKARRAY window = nullptr;
  JDIMENSION window_start = 0, window_rows = 0;
  bool dirty = false;  // the window was handed out writable, for `pass`
  Pass pass = Pass::Whole;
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

// The side of the inverse DCT of a component whose blocks keep only what it
// reads, or 0 for whole blocks (full size, the reduced transform of 2 x 2,
// and the arithmetic decoder, which looks at the values of earlier
// coefficients).
int kept_side(const jpeg_decompress_struct* cinfo, const jpeg_component_info& c) {
  const int k = c.DCT_scaled_size;
  return !cinfo->arith_code && k >= 1 && k < DCTSIZE && k != 2 ? k : 0;
}

// Rows kept of a block (the same columns): the first `side`, or all but row 4
// for the reduced 4 x 4 transform, which never reads it.
constexpr int kept_rows(int side) { return side == 4 ? 7 : side; }
constexpr int kept_values(int side) { return kept_rows(side) * kept_rows(side); }

// The array libjpeg requests for a component of a multi-scan file: rounded
// up to whole MCUs, accessed v_samp_factor block rows at a time (in a
// progressive file it asks for room for five times that, which block
// smoothing would read).
struct ArrayShape {
  JDIMENSION blocks_per_row, rows, max_access;
};
ArrayShape shape_of(const jpeg_decompress_struct* cinfo, const jpeg_component_info& c) {
  auto up = [](JDIMENSION n, int m) { return JDIMENSION((n + JDIMENSION(m) - 1) / JDIMENSION(m) * JDIMENSION(m)); };
  return {up(c.width_in_blocks, c.h_samp_factor), up(c.height_in_blocks, c.v_samp_factor),
          JDIMENSION(c.v_samp_factor * (cinfo->progressive_mode ? 5 : 1))};
}

constexpr std::uint64_t kValuesOverhang = DCTSIZE;

// Bytes of one array in the mapping.
std::uint64_t array_bytes(std::uint64_t blocks_per_row, std::uint64_t rows, std::uint64_t max_access, int side) {
  if (side == 0) return rows * (blocks_per_row * sizeof(JBLOCK) + sizeof(JBLOCKROW));
  // A row of eight values is read and written at once: room for the last
  // one's overhang.
  return blocks_per_row * rows * (sizeof(std::uint64_t) + std::uint64_t(kept_values(side)) * sizeof(JCOEF)) +
         kValuesOverhang * sizeof(JCOEF) + max_access * (blocks_per_row * sizeof(JBLOCK) + sizeof(JBLOCKROW));
}

// The side kept for an array the library requested: that of the components
// of its shape (all alike, or whole blocks).
int side_of(j_common_ptr common, const BlockArray& a) {
  if (!common->is_decompressor) return 0;
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  int side = -1;
  for (int c = 0; c < cinfo->num_components; ++c) {
    ArrayShape s = shape_of(cinfo, cinfo->comp_info[c]);
    if (s.blocks_per_row != a.blocks_per_row || s.rows != a.rows) continue;
    int k = kept_side(cinfo, cinfo->comp_info[c]);
    side = side < 0 || side == k ? k : 0;
  }
  return side < 0 ? 0 : side;
}

// Stands in for a non-zero coefficient that is not kept: positive, so a
// refinement adds to it and it stays non-zero, and above every bit a
// refinement sets.
constexpr JCOEF kStandIn = 0x4000;

#if defined(__SSE2__)
using Row8 = __m128i;  // a row of eight coefficients
inline Row8 load(const JCOEF* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(JCOEF* p, Row8 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// All ones in lanes 0 to k - 1.
inline Row8 first_lanes(int k) {
  alignas(16) static constexpr std::int16_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return load(ones + DCTSIZE - k);
}
// A stand-in in the lanes whose bit is set in the low eight of `bits`.
inline Row8 stand_in_row(std::uint64_t bits) {
  const Row8 lanes = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
  const Row8 set = _mm_and_si128(_mm_set1_epi16(short(bits & 0xFF)), lanes);
  return _mm_and_si128(_mm_cmpeq_epi16(set, lanes), _mm_set1_epi16(kStandIn));
}
// A bit for each non-zero coefficient of a block.
inline std::uint64_t nonzero_bits(const JCOEF* b) {
  std::uint64_t bits = 0;
  const Row8 zero = _mm_setzero_si128();
  for (int r = 0; r < DCTSIZE; r += 2) {
    Row8 z = _mm_packs_epi16(_mm_cmpeq_epi16(load(b + r * DCTSIZE), zero), _mm_cmpeq_epi16(load(b + r * DCTSIZE + DCTSIZE), zero));
    bits |= std::uint64_t(~unsigned(_mm_movemask_epi8(z)) & 0xFFFFu) << (r * DCTSIZE);
  }
  return bits;
}
#endif

#if defined(__SSE2__)
// The kept columns of a block row as consecutive values (lanes 0 to
// kept_rows - 1), and back (the columns not kept zero).
template <int K>
Row8 pack(Row8 row) {
  if constexpr (K != 4) return row;
  const Row8 low = first_lanes(4), high = _mm_andnot_si128(first_lanes(4), first_lanes(7));
  return _mm_or_si128(_mm_and_si128(row, low), _mm_and_si128(_mm_srli_si128(row, 2), high));
}
template <int K>
Row8 unpack(Row8 values) {
  if constexpr (K != 4) return _mm_and_si128(values, first_lanes(K));
  const Row8 low = first_lanes(4), high = _mm_andnot_si128(first_lanes(5), first_lanes(8));
  return _mm_or_si128(_mm_and_si128(values, low), _mm_and_si128(_mm_slli_si128(values, 2), high));
}
#endif

// Whether block row `r` is kept, and as which row of the kept values.
template <int K>
constexpr bool row_kept(int r) {
  return K == 4 ? r != 4 : r < K;
}
template <int K>
constexpr int kept_row(int r) {
  return K == 4 && r > 4 ? r - 1 : r;
}

// The blocks of one row of an array from what it keeps, for `pass`.
template <int K>
void fill_blocks(const JCOEF* values, const std::uint64_t* nonzero, JBLOCKROW out, JDIMENSION n, Pass pass) {
  constexpr int L = kept_rows(K);
  // The reduced 4 x 4 transform of libjpeg's SIMD code looks at column 4 to
  // tell a block of DC alone, and must find there what the file has.
  if (K == 4 && pass == Pass::Output) pass = Pass::Whole;
  for (JDIMENSION i = 0; i < n; ++i, values += L * L) {
    JCOEF* b = out[i];
    switch (pass) {
      case Pass::Dc:
        b[0] = values[0];
        break;
#if defined(__SSE2__)
      case Pass::Output:  // the lanes past K of a row are never read
        for (int r = 0; r < K; ++r) store(b + r * DCTSIZE, load(values + r * L));
        break;
      case Pass::Whole: {
        const Row8 columns = unpack<K>(_mm_set1_epi16(-1));
        for (int r = 0; r < DCTSIZE; ++r) {
          Row8 row = stand_in_row(nonzero[i] >> (r * DCTSIZE));
          if (row_kept<K>(r))
            row = _mm_or_si128(unpack<K>(load(values + kept_row<K>(r) * L)), _mm_andnot_si128(columns, row));
          store(b + r * DCTSIZE, row);
        }
        break;
      }
#else
      case Pass::Output:
      case Pass::Whole:
        for (int r = 0; r < DCTSIZE; ++r)
          for (int c = 0; c < DCTSIZE; ++c)
            b[r * DCTSIZE + c] = row_kept<K>(r) && row_kept<K>(c) ? values[kept_row<K>(r) * L + kept_row<K>(c)]
                                 : (nonzero[i] >> (r * DCTSIZE + c) & 1) ? kStandIn
                                                                          : 0;
        break;
#endif
    }
  }
}

// What the blocks of one row hold back into what the array keeps, after `pass`.
template <int K>
void fold_blocks(JBLOCKROW in, JCOEF* values, std::uint64_t* nonzero, JDIMENSION n, Pass pass) {
  constexpr int L = kept_rows(K);
  if (pass == Pass::Output) return;
  for (JDIMENSION i = 0; i < n; ++i, values += L * L) {
    const JCOEF* b = in[i];
    if (pass == Pass::Dc) {
      values[0] = b[0];
      continue;
    }
#if defined(__SSE2__)
    nonzero[i] = nonzero_bits(b);
    // Eight values are written for each kept row; those past L are written
    // again by the next row or block. A row whose eight would reach past the
    // blocks of this call is written value by value.
    for (int r = 0; r < DCTSIZE; ++r) {
      if (!row_kept<K>(r)) continue;
      const Row8 row = pack<K>(load(b + r * DCTSIZE));
      JCOEF* to = values + kept_row<K>(r) * L;
      if ((std::size_t(n) - i) * (L * L) >= std::size_t(kept_row<K>(r)) * L + DCTSIZE) {
        store(to, row);
      } else {
        alignas(16) JCOEF last[DCTSIZE];
        _mm_store_si128(reinterpret_cast<__m128i*>(last), row);
        std::memcpy(to, last, L * sizeof(JCOEF));
      }
    }
#else
    std::uint64_t bits = 0;
    for (int k = 0; k < DCTSIZE2; ++k) bits |= std::uint64_t(b[k] != 0) << k;
    nonzero[i] = bits;
    for (int r = 0; r < DCTSIZE; ++r)
      for (int c = 0; c < DCTSIZE; ++c)
        if (row_kept<K>(r) && row_kept<K>(c)) values[kept_row<K>(r) * L + kept_row<K>(c)] = b[r * DCTSIZE + c];
#endif
  }
}

// Moves block row `r` of `a` between its kept values and window row `w`.
void move_row(BlockArray& a, JDIMENSION r, JDIMENSION w, bool fill) {
  const std::size_t at = std::size_t(r) * a.blocks_per_row;
  JCOEF* values = a.values + at * std::size_t(kept_values(a.side));
  std::uint64_t* nonzero = a.nonzero + at;
  JBLOCKROW blocks = a.window[w];
  const JDIMENSION n = a.blocks_per_row;
  switch (a.side) {
#define KAVRO_SIDE(K)                                               \
  case K:                                                          \
    if (fill) fill_blocks<K>(values, nonzero, blocks, n, a.pass);  \
    else fold_blocks<K>(blocks, values, nonzero, n, a.pass);       \
    break;
    KAVRO_SIDE(1)
    KAVRO_SIDE(3)
    KAVRO_SIDE(4)
    KAVRO_SIDE(5)
    KAVRO_SIDE(6)
    KAVRO_SIDE(7)
#undef KAVRO_SIDE
    default:
      break;
  }
}

// What the store will take for the arrays of a multi-scan decode whose
// output is set.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct* cinfo) {
  std::uint64_t bytes = 0;
  for (int c = 0; c < cinfo->num_components; ++c) {
    ArrayShape s = shape_of(cinfo, cinfo->comp_info[c]);
    bytes += array_bytes(s.blocks_per_row, s.rows, s.max_access, kept_side(cinfo, cinfo->comp_info[c]));
  }
  return bytes;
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
  std::uint64_t bytes = 0;
  for (BlockArray* a = s.arrays; a; a = a->next) {
    if (a->row || a->window) continue;
    if (s.map) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
    a->side = side_of(cinfo, *a);
    bytes += array_bytes(a->blocks_per_row, a->rows, a->max_access, a->side);
  }
  if (bytes == 0) return s.library.realize_virt_arrays(cinfo);
  if (bytes > s.limit) ERREXIT(cinfo, JERR_NO_BACKING_STORE);
  void* at = map_huge(static_cast<std::size_t>(bytes), s.map, s.map_bytes);
  if (!at) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  // Whole blocks first, then the bits, the row pointers and the kept values,
  // each aligned as its type needs.
  auto* block = static_cast<JBLOCK*>(at);
  std::uint64_t blocks = 0, masks = 0, pointers = 0;
  for (BlockArray* a = s.arrays; a; a = a->next) {
    if (a->row || a->window) continue;
    if (a->side == 0) {
      blocks += std::uint64_t(a->rows) * a->blocks_per_row;
      pointers += a->rows;
    } else {
      blocks += std::uint64_t(a->max_access) * a->blocks_per_row;
      pointers += a->max_access;
      masks += std::uint64_t(a->rows) * a->blocks_per_row;
    }
  }
  auto* mask = reinterpret_cast<std::uint64_t*>(block + blocks);
  auto* row = reinterpret_cast<JBLOCKROW*>(mask + masks);
  auto* value = reinterpret_cast<JCOEF*>(row + pointers);
  for (BlockArray* a = s.arrays; a; a = a->next) {
    if (a->row || a->window) continue;
    if (a->side == 0) {
      a->row = row;
      for (JDIMENSION r = 0; r < a->rows; ++r, block += a->blocks_per_row) *row++ = block;
      continue;
    }
    a->window = row;
    for (JDIMENSION r = 0; r < a->max_access; ++r, block += a->blocks_per_row) *row++ = block;
    a->nonzero = mask;
    mask += std::uint64_t(a->rows) * a->blocks_per_row;
    a->values = value;
    value += std::uint64_t(a->rows) * a->blocks_per_row * kept_values(a->side) + kValuesOverhang;
  }
  // What the arrays take is no longer the library's to spend.
  cinfo->mem->max_memory_to_use = static_cast<long>(s.limit - bytes);
  s.library.realize_virt_arrays(cinfo);
}

JBLOCKARRAY store_access(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION start, JDIMENSION rows, boolean writable) {
  auto* a = reinterpret_cast<BlockArray*>(ptr);
  if ((!a->row && !a->window) || rows > a->max_access || start > a->rows || rows > a->rows - start)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  if (a->row) return a->row + start;
  if (a->dirty)
    for (JDIMENSION r = 0; r < a->window_rows; ++r) move_row(*a, a->window_start + r, r, false);
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  a->dirty = writable;
  if (!writable) a->pass = Pass::Output;
  else if (!d->progressive_mode) a->pass = Pass::Whole;
  else if (d->Ss == 0) a->pass = Pass::Dc;
  else a->pass = Pass::Whole;
  a->window_start = start;
  a->window_rows = rows;
  for (JDIMENSION r = 0; r < rows; ++r) move_row(*a, start + r, r, true);
  return a->window;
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

// A file of many scans costs a pass over the whole picture's coefficients
// for each: a valid file of a few hundred kilobytes and hundreds of tiny
// scans takes tens of seconds. Encoders write about ten; more than this is
// refused when the decoder reaches it.
constexpr int kMaxScans = 100;

struct ScanLimit {
  jpeg_progress_mgr pub{};
  bool exceeded = false;
  // Looked at here too: the decode stops once nobody waits for it.
  const std::atomic<bool>* stop = nullptr;
  bool stopped = false;
};

void watch_scans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* limit = reinterpret_cast<ScanLimit*>(cinfo->progress);
  if (d->input_scan_number > kMaxScans) {
    limit->exceeded = true;
    ERREXIT(cinfo, JERR_NOTIMPL);
  }
  if (limit->stop && limit->stop->load(std::memory_order_relaxed)) {
    limit->stopped = true;
    ERREXIT(cinfo, JERR_NOTIMPL);
  }
}

struct JpegJob {
  // inputs
  int fd = -1;
  const Turn* turn = nullptr;
  std::optional<std::uint32_t> size;
  Workspace* ws = nullptr;
  std::size_t dc_bytes = 0;  // the file in the workspace, DC scans alone
  // state
  jpeg_decompress_struct cinfo;
  jpeg_glue::Errors err;
  jpeg_glue::FdSource src;
  CoefficientStore store;
  ScanLimit scans;
  std::vector<JOCTET> own_input;  // without a workspace
  JOCTET* input = nullptr;
  std::size_t input_size = 0;
  std::vector<JSAMPROW> rows;
  std::vector<JSAMPLE> cmyk;
  // outputs
  Decoded* out = nullptr;
  std::uint64_t needed = 0;  // set when the output is over the limit
  std::uint64_t held = 0;    // bytes of the whole-image budget, given back by decode_jpeg
  std::uint64_t given_back = 0;  // workspace memory added to the budget meanwhile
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
// may always take more than the budget (it is bounded by kMemoryLimit). The
// size: at 1800 px, three previews of 12 to 24 MP progressive photos at once
// stay near the threaded floor's time with the process under 150 MB.
class Budget {
 public:
  explicit Budget(std::uint64_t total) : total_(total) {}
  // `n` bytes for one decode. `given_back`: memory its caller has just
  // returned to the system, which the budget may spend (on this decode or
  // another) until the decode ends. Nothing (and nothing taken or added)
  // when `stop` turns true while it waits.
  std::optional<std::uint64_t> acquire(std::uint64_t n, std::uint64_t given_back, const std::atomic<bool>* stop) {
    std::unique_lock lk(m_);
    total_ += given_back;
    if (given_back) cv_.notify_all();
    auto fits = [&] { return used_ == 0 || used_ + n <= total_; };
    while (!fits()) {
      if (stop && stop->load()) {
        total_ -= given_back;
        return std::nullopt;
      }
      // A release notifies; the stop flag is looked at every moment too.
      cv_.wait_for(lk, std::chrono::milliseconds(50), fits);
    }
    used_ += n;
    return n;
  }
  // `n` bytes if they fit now.
  std::optional<std::uint64_t> try_acquire(std::uint64_t n) {
    std::lock_guard lk(m_);
    if (used_ != 0 && used_ + n > total_) return std::nullopt;
    used_ += n;
    return n;
  }
  // What acquire took and was given, once the decode has ended.
  void release(std::uint64_t n, std::uint64_t given_back) {
    if (n == 0 && given_back == 0) return;
    std::lock_guard lk(m_);
    used_ -= n;
    total_ -= given_back;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t used_ = 0;
  std::uint64_t total_;
};
Budget whole_image_buffers(std::uint64_t(74) << 20);

// ------------------------------------------------ DC scans alone

// A preview at 1/8 scale turns most blocks into single pixels with libjpeg's
// 1 x 1 inverse DCT, which reads nothing but each block's DC coefficient
// (block smoothing is off). The AC scans of such a component of a
// progressive file are then work without effect: most of its entropy data
// and of its decoding time. The file is read whole and those scans (band
// start above 0, one component in `dc_only`) are left out, headers, other
// scans and the end marker kept; the picture comes out the same. `d` is
// compacted in place; returns its new length, or 0 when its structure is not
// the one expected (the file is then decoded as it is).
std::size_t keep_dc_scans(std::uint8_t* d, std::size_t n, const bool (&dc_only)[256]) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return 0;
  std::size_t r = 2, w = 2;
  auto copy = [&](std::size_t end) {
    std::memmove(d + w, d + r, end - r);
    w += end - r;
    r = end;
  };
  while (r < n) {
    if (d[r] != 0xFF) return 0;
    std::size_t m = r;
    while (m < n && d[m] == 0xFF) ++m;  // fill bytes
    if (m + 2 >= n) break;              // cut short: what is left goes as it is
    const std::uint8_t code = d[m];
    if (code == 0xD9) {  // the end; anything after it goes along unread
      break;
    }
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {  // markers without a length
      copy(m + 1);
      continue;
    }
    const std::size_t end = m + 1 + (std::size_t(d[m + 1]) << 8 | d[m + 2]);
    if (end < m + 3 || end > n) break;
    if (code != 0xDA) {
      copy(end);
      continue;
    }
    const std::size_t ss = m + 4 + 2 * std::size_t(d[m + 3]);  // after the component list
    if (ss >= end) return 0;
    std::size_t e = end;  // entropy data runs to the next marker
    while (e < n) {
      if (d[e] != 0xFF || e + 1 >= n) {
        ++e;
        continue;
      }
      const std::uint8_t c = d[e + 1];
      if (c == 0x00 || (c >= 0xD0 && c <= 0xD7)) e += 2;  // a stuffed byte or a restart marker
      else if (c == 0xFF) ++e;
      else break;
    }
    // An AC scan holds one component, named first in its list.
    if (d[ss] == 0 || d[m + 3] != 1 || !dc_only[d[m + 4]]) copy(e);
    else r = e;
  }
  copy(n);
  return w;
}

// Files larger than this are decoded as they are, streamed: read whole, one
// would hold its size in memory in each workspace until they go idle.
constexpr std::size_t kWholeFileMaximum = std::size_t(64) << 20;

// Reads the whole file into the workspace with its AC scans left out; false
// (nothing changed) when it cannot.
bool read_dc_scans(JpegJob* job, const bool (&dc_only)[256]) {
  struct stat st {};
  if (::fstat(job->fd, &st) != 0 || st.st_size <= 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kWholeFileMaximum) return false;
  const auto n = static_cast<std::size_t>(st.st_size);
  std::uint8_t* d = job->ws->file.reserve(n);
  if (!d) return false;
  for (std::size_t got = 0; got < n;) {  // from the start: the header was read through the descriptor
    ssize_t r = ::pread(job->fd, d + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  job->dc_bytes = keep_dc_scans(d, n, dc_only);
  return job->dc_bytes != 0;
}

// The output the previews want: scaled by eighths/8, RGB (or grey, or CMYK
// turned into RGB here), fast upsampling, no block smoothing.
void set_output(jpeg_decompress_struct* cinfo, unsigned eighths, bool cmyk) {
  cinfo->scale_num = eighths;
  cinfo->scale_denom = 8;
  if (cinfo->jpeg_color_space == JCS_GRAYSCALE) cinfo->out_color_space = JCS_GRAYSCALE;
  else if (cmyk) cinfo->out_color_space = JCS_CMYK;
  else cinfo->out_color_space = JCS_RGB;
  // Fast and still exact enough for a picture that is scaled down next.
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->do_block_smoothing = FALSE;
  jpeg_calc_output_dimensions(cinfo);
}

// Only trivially destructible locals live between setjmp and a longjmp;
// everything with a destructor is in the job.
bool jpeg_run(JpegJob* job) {
  jpeg_decompress_struct* cinfo = &job->cinfo;
  cinfo->err = jpeg_glue::install(job->err, jpeg_glue::Warnings::Fail);
  cinfo->client_data = &job->store;
  if (setjmp(job->err.jump)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  store_install(cinfo);
  job->scans.pub.progress_monitor = watch_scans;
  job->scans.stop = job->turn->stop;
  cinfo->progress = &job->scans.pub;
  jpeg_glue::use_source(cinfo, job->src, job->fd, job->input, job->input_size);
  if (!job->turn->flip) jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);

  Decoded& out = *job->out;
  out.original = {cinfo->image_width, cinfo->image_height};
  std::optional<std::uint16_t> own;
  if (!job->turn->flip) {
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m && !own; m = m->next)
      if (m->marker == JPEG_APP0 + 1) own = ifd::orientation({m->data, m->data_length});
  }
  out.orientation = wanted(*job->turn, own);

  unsigned eighths = 8;
  Size target{};
  if (job->size) {
    bool swap = swaps_axes(out.orientation);
    target = swapped(fit(swapped(out.original, swap), *job->size), swap);
    eighths = dct_scale(out.original, target);
  }
  bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  set_output(cinfo, eighths, cmyk);
  if (eighths == 1 && cinfo->progressive_mode && job->ws) {
    // The components whose blocks become single pixels (the chroma of a
    // 4:2:0 file is turned by a 2 x 2 DCT instead, which reads AC terms).
    bool dc_only[256] = {};
    bool any = false;
    for (int c = 0; c < cinfo->num_components; ++c)
      if (cinfo->comp_info[c].DCT_scaled_size == 1) any = dc_only[cinfo->comp_info[c].component_id & 0xFF] = true;
    if (any && read_dc_scans(job, dc_only)) {
      jpeg_abort_decompress(cinfo);
      cinfo->src = nullptr;  // libjpeg's memory source replaces ours only when there is none
      jpeg_mem_src(cinfo, job->ws->file.data(), job->dc_bytes);
      jpeg_read_header(cinfo, TRUE);
      set_output(cinfo, eighths, cmyk);
    }
  }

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
  // Such a file keeps the DCT coefficients of the whole picture until its
  // last scan (those the output scale reads, and a bit for each other one):
  // those buffers share one budget across the process.
  if (jpeg_has_multiple_scans(cinfo)) {
    const std::uint64_t coefficients = coefficient_bytes(cinfo);
    // When they do not fit, a preview's workspace gives back the pictures of
    // its last photo, idle until this decode's output pass: the budget may
    // spend them, and counts the picture this decode then maps. So a
    // workspace either holds what it held before, or its share is in the
    // budget, and the process's peak stays where it was while more decodes
    // run beside a large one.
    std::uint64_t given_back = 0;
    auto held = whole_image_buffers.try_acquire(coefficients);
    if (!held) {
      std::uint64_t picture = 0;
      if (job->ws && job->size) {
        given_back = job->ws->decoded.capacity() + job->ws->reduced.capacity();
        job->ws->decoded.release();
        job->ws->reduced.release();
        picture = (bytes + kHugePage - 1) & ~std::uint64_t(kHugePage - 1);
      }
      held = whole_image_buffers.acquire(coefficients + picture, given_back, job->scans.stop);
    }
    if (!held) {
      job->scans.stopped = true;
      jpeg_destroy_decompress(cinfo);
      return false;
    }
    job->held = *held;
    job->given_back = given_back;
  }
  jpeg_start_decompress(cinfo);
  // A camera may leave out the end marker after complete picture data. In a
  // file of one Huffman-coded scan that is told apart from data cut short:
  // the decoder warns again when it needs bits the file does not have.
  job->err.end_may_be_missing = !jpeg_has_multiple_scans(cinfo) && !cinfo->arith_code;

  std::size_t row = img.row_bytes();
  unsigned batch = std::max(1, cinfo->rec_outbuf_height);
  // A preview's picture goes to the workspace, whose memory the last photo
  // left mapped; the whole picture of read_image to the image itself.
  const bool in_workspace = job->ws && job->size;
  std::uint8_t* pixels = nullptr;
  try {
    if (in_workspace) pixels = job->ws->decoded.reserve(bytes);
    else {
      img.pixels.resize(bytes);
      pixels = img.pixels.data();
    }
    job->rows.resize(batch);
    if (cmyk) job->cmyk.resize(std::size_t(img.width) * 4 * batch);
  } catch (const std::bad_alloc&) {
    job->no_memory = true;
  }
  if (!pixels) job->no_memory = true;
  if (job->no_memory) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  if (in_workspace) out.pixels = pixels;
  bool inverted = cinfo->saw_Adobe_marker;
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

}  // namespace

std::expected<Decoded, std::string> decode_jpeg(int fd, const Turn& turn, std::optional<std::uint32_t> size,
                                                Workspace* ws) {
  Decoded out;
  JpegJob job;
  job.fd = fd;
  job.turn = &turn;
  job.size = size;
  job.ws = ws;
  job.out = &out;
  std::vector<JOCTET>& input = ws ? ws->input : job.own_input;
  input.resize(1 << 16);
  job.input = input.data();
  job.input_size = input.size();
  bool decoded = jpeg_run(&job);
  whole_image_buffers.release(job.held, job.given_back);
  if (!decoded && ws) {
    // The library's own refusals (a damaged structure) and a file that ends
    // before its end: the native tool, on the same library, refuses them
    // too (it fails on a cut-short file as on errors). Limits, memory, read
    // errors and damaged picture data (which it shows) are not final.
    const int code = job.err.pub.msg_code;
    const bool tried = !job.src.error && !job.needed && !job.no_memory && code != JERR_NO_BACKING_STORE &&
                       code != JERR_OUT_OF_MEMORY && code != JERR_FILE_READ && code != JERR_VIRTUAL_BUG &&
                       code != JERR_BAD_VIRTUAL_ACCESS && code != JERR_BAD_POOL_ID;
    // A single scan whose end is missing and whose picture data then ran
    // short is a file cut short, whichever warning came last.
    ws->refused_for_good = tried && (!job.err.warned || code == JWRN_JPEG_EOF || job.err.missing_end);
  }
  if (!decoded) {
    if (job.src.error) return std::unexpected(base::os_error(job.src.error));
    if (job.needed) return std::unexpected(limit_text(job.needed));
    if (job.no_memory) return std::unexpected(std::string("out of memory"));
    if (job.err.pub.msg_code == JERR_NO_BACKING_STORE) return std::unexpected(kLimitExceeded);
    if (job.scans.stopped) return std::unexpected(std::string(kStoppedText));
    if (job.scans.exceeded)
      return std::unexpected("JPEG file has more than " + std::to_string(kMaxScans) + " scans");
    return std::unexpected(std::string(job.err.message));
  }
  return out;
}

}  // namespace imaging::detail
