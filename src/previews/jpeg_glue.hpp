// The one glue between libjpeg and this program: the error manager, a
// source that reads a file descriptor, and destinations into a string or a
// file descriptor.
//
// A failure inside libjpeg jumps back to the caller's setjmp(errors.jump)
// with the library's text in `errors.message`. Only trivially destructible
// locals may live between that setjmp and a libjpeg call; the rest belongs
// in a struct outside the function (a "job").
#pragma once
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>

// libjpeg's headers need stdio's FILE and size_t first.
#include <jpeglib.h>

namespace jpeg_glue {

// What a libjpeg warning does. libjpeg reports corrupt or truncated data
// only as a warning and goes on with grey in place of the lost picture, so:
// - Fail, for every picture decoded or encoded here. A preview of a damaged
//   file must fail so the next decoder (or the tools) get their turn instead
//   of a grey picture being kept; while encoding, a warning can only mean
//   the library was misused, and the file must not be written.
// - Ignore, for reading only a header (layout's size and ICC check of a
//   JPEG). No pixel is decoded there, and what the warnings describe (stray
//   bytes before a marker, a damaged ICC marker, which then counts as no
//   profile) is no reason to refuse a photo that is handed on as it is.
enum class Warnings { Fail, Ignore };

struct Errors {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  Warnings warnings = Warnings::Fail;
  // Set by the caller once the file's one scan is being decoded: the end of
  // the file ("Premature end of JPEG file") is then noted in `missing_end`
  // instead of failing. Picture data that really runs short still fails,
  // by the warning that follows (a marker hit while data was still needed),
  // so a caller that read every row has the whole picture.
  bool end_may_be_missing = false;
  bool missing_end = false;
  bool warned = false;  // the failure is a warning made one (Warnings::Fail)
};
// Sets up `errors` (libjpeg's standard manager, nothing printed) and returns
// what cinfo->err takes.
jpeg_error_mgr* install(Errors& errors, Warnings warnings);

// Reads the JPEG straight from a file descriptor through one buffer. The end
// of the file before the end of the image is libjpeg's warning "Premature
// end of JPEG file" (an end marker is inserted); a failed read is libjpeg's
// read error, with the errno in `error`.
struct FdSource {
  jpeg_source_mgr pub{};
  int fd = -1;
  JOCTET* buffer = nullptr;
  std::size_t capacity = 0;
  int error = 0;
};
void use_source(jpeg_decompress_struct* cinfo, FdSource& source, int fd, JOCTET* buffer, std::size_t capacity);

// Writes into a string, which starts at the size it has and doubles when
// full; cut to what was written at the end. Memory running out fails with
// libjpeg's out-of-memory error and `no_memory` set.
struct StringDestination {
  jpeg_destination_mgr pub{};
  std::string* out = nullptr;
  bool no_memory = false;
};
void use_destination(jpeg_compress_struct* cinfo, StringDestination& destination, std::string& out);

// Writes to a file descriptor through an 8 KiB buffer. A failed write is
// libjpeg's write error, with the errno in `error`.
struct FdDestination {
  jpeg_destination_mgr pub{};
  int fd = -1;
  std::array<JOCTET, 8192> buffer{};
  int error = 0;
};
void use_destination(jpeg_compress_struct* cinfo, FdDestination& destination, int fd);

}  // namespace jpeg_glue
