// Encoding: baseline JPEG (libjpeg-turbo, through the one glue) and PNG
// (libpng) into memory, and writing either to a file.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <png.h>

#include "base/fs.hpp"
#include "previews/imaging.hpp"
#include "previews/imaging_internal.hpp"
#include "previews/jpeg_glue.hpp"

namespace imaging {

namespace {

// The output starts this big (or at a quarter of a byte per pixel) and
// doubles when full.
constexpr std::size_t kFirstChunk = 1 << 16;

struct JpegWriteJob {
  std::uint32_t width = 0, height = 0, channels = 3;
  int quality = kJpegQuality;
  jpeg_compress_struct cinfo;
  jpeg_glue::Errors err;
  jpeg_glue::StringDestination dest;
  std::string* out = nullptr;
  std::vector<JSAMPROW> rows;
};

bool jpeg_write_run(JpegWriteJob* job) {
  jpeg_compress_struct* cinfo = &job->cinfo;
  cinfo->err = jpeg_glue::install(job->err, jpeg_glue::Warnings::Fail);
  if (setjmp(job->err.jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_glue::use_destination(cinfo, job->dest, *job->out);
  cinfo->image_width = job->width;
  cinfo->image_height = job->height;
  cinfo->input_components = static_cast<int>(job->channels);
  cinfo->in_color_space = job->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, job->quality, TRUE);
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->optimize_coding = FALSE;
  jpeg_start_compress(cinfo, TRUE);
  jpeg_write_scanlines(cinfo, job->rows.data(), job->height);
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

void png_write_warn(png_structp, png_const_charp) {}

[[noreturn]] void png_write_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}

bool png_write_run(PngWriteJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, png_write_fail, png_write_warn);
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

// Runs the encoder over packed rows into `out`, which starts at what it can
// hold already (at least a quarter of a byte per pixel) and grows when full.
bool encode_rows(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                 int quality, std::string& out, std::string& failure) {
  JpegWriteJob job;
  job.width = width;
  job.height = height;
  job.channels = channels;
  job.quality = quality;
  job.out = &out;
  const std::size_t first = std::max({kFirstChunk, std::size_t(width) * height / 4, out.capacity()});
  // Every byte the destination hands out is written before it is kept.
  out.resize_and_overwrite(first, [](char*, std::size_t n) { return n; });
  const std::size_t row = std::size_t(width) * channels;
  job.rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) job.rows[y] = const_cast<JSAMPROW>(pixels + std::size_t(y) * row);
  if (jpeg_write_run(&job)) return true;
  failure = job.err.message;
  return false;
}

}  // namespace

namespace detail {

base::Status encode_jpeg_into(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, std::string& out,
                              int quality) {
  if (width == 0 || height == 0) return std::unexpected(std::string("JPEG encoding needs an 8-bit grey or RGB picture"));
  std::string failure;
  if (!encode_rows(rgb, width, height, 3, quality, out, failure)) return std::unexpected(failure);
  return {};
}

}  // namespace detail

std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality) {
  if (!valid_picture(image) || image.depth != 8 || (image.channels != 1 && image.channels != 3))
    return std::unexpected(std::string("JPEG encoding needs an 8-bit grey or RGB picture"));
  std::string out, failure;
  if (!encode_rows(image.pixels.data(), image.width, image.height, image.channels, quality, out, failure))
    return std::unexpected(failure);
  return out;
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

}  // namespace imaging
