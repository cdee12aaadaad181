#include "previews/jpeg_glue.hpp"

#include <cerrno>
#include <new>
#include <unistd.h>

#include <jerror.h>

#include "base/fs.hpp"

namespace jpeg_glue {

namespace {

[[noreturn]] void fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Level -1 is a warning; higher levels are trace messages, never shown.
void message(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  if (level >= 0 || errors->warnings != Warnings::Fail) return;
  if (errors->end_may_be_missing && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    errors->missing_end = true;
    return;
  }
  errors->warned = true;
  fail(cinfo);
}

// ---- source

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
    WARNMS(cinfo, JWRN_JPEG_EOF);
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

// ---- string destination

void string_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data());
  d->pub.free_in_buffer = d->out->size();
}

boolean string_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  std::size_t used = d->out->size();
  try {
    // The new half is handed to the encoder, which writes it before any of it is kept.
    d->out->resize_and_overwrite(used * 2, [](char*, std::size_t n) { return n; });
  } catch (const std::bad_alloc&) {
    d->no_memory = true;
  }
  if (d->no_memory) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data() + used);
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void string_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// ---- file descriptor destination

void fd_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<FdDestination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer.data();
  d->pub.free_in_buffer = d->buffer.size();
}

boolean fd_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<FdDestination*>(cinfo->dest);
  d->error = base::write_all(d->fd, d->buffer.data(), d->buffer.size());
  if (d->error != 0) ERREXIT(cinfo, JERR_FILE_WRITE);
  fd_init(cinfo);
  return TRUE;
}

void fd_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<FdDestination*>(cinfo->dest);
  d->error = base::write_all(d->fd, d->buffer.data(), d->buffer.size() - d->pub.free_in_buffer);
  if (d->error != 0) ERREXIT(cinfo, JERR_FILE_WRITE);
}

}  // namespace

jpeg_error_mgr* install(Errors& errors, Warnings warnings) {
  jpeg_std_error(&errors.pub);
  errors.pub.error_exit = fail;
  errors.pub.emit_message = message;
  errors.message[0] = 0;
  errors.warnings = warnings;
  errors.end_may_be_missing = false;
  errors.missing_end = false;
  errors.warned = false;
  return &errors.pub;
}

void use_source(jpeg_decompress_struct* cinfo, FdSource& source, int fd, JOCTET* buffer, std::size_t capacity) {
  source.pub.init_source = source_init;
  source.pub.fill_input_buffer = source_fill;
  source.pub.skip_input_data = source_skip;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = source_term;
  source.pub.bytes_in_buffer = 0;
  source.pub.next_input_byte = nullptr;
  source.fd = fd;
  source.buffer = buffer;
  source.capacity = capacity;
  source.error = 0;
  cinfo->src = &source.pub;
}

void use_destination(jpeg_compress_struct* cinfo, StringDestination& destination, std::string& out) {
  destination.pub.init_destination = string_init;
  destination.pub.empty_output_buffer = string_empty;
  destination.pub.term_destination = string_term;
  destination.out = &out;
  destination.no_memory = false;
  cinfo->dest = &destination.pub;
}

void use_destination(jpeg_compress_struct* cinfo, FdDestination& destination, int fd) {
  destination.pub.init_destination = fd_init;
  destination.pub.empty_output_buffer = fd_empty;
  destination.pub.term_destination = fd_term;
  destination.fd = fd;
  destination.error = 0;
  cinfo->dest = &destination.pub;
}

}  // namespace jpeg_glue
