// Encoding: baseline JPEG (libjpeg-turbo, through the one glue) and PNG
// (libpng) into memory, and writing either to a file.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <png.h>

#include "base/fs.hpp"
#include "previews/imaging.hpp"
#include "previews/jpeg_glue.hpp"

namespace imaging {

namespace {

// The output starts this big (or at a quarter of a byte per pixel) and
// doubles when full.
constexpr std::size_t kFirstChunk = 1 << 16;

struct JpegWriteJob {
  const Image* image = nullptr;
  int quality = kJpegQuality;
  jpeg_compress_struct cinfo;
  jpeg_glue::Errors err;
  jpeg_glue::StringDestination dest;
  std::string out;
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
  jpeg_glue::use_destination(cinfo, job->dest, job->out);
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

}  // namespace

std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality) {
  if (!valid_picture(image) || image.depth != 8 || (image.channels != 1 && image.channels != 3))
    return std::unexpected(std::string("JPEG encoding needs an 8-bit grey or RGB picture"));
  JpegWriteJob job;
  job.image = &image;
  job.quality = quality;
  job.out.resize(std::max<std::size_t>(kFirstChunk, std::size_t(image.width) * image.height / 4));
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

}  // namespace imaging
