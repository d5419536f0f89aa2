/*
 * Encodes a GrayImage as an 8-bit greyscale PNG straight to a file descriptor through libpng, with
 * its own write and error callbacks. libpng leaves its calls by longjmp, so those calls sit alone
 * in writeRows, and a plain Sink carries the cause back: the errno of a failed write, or libpng's
 * message. encodeGrayPng checks the size, creates the structs, points one row pointer into each
 * image row, runs writeRows, destroys the structs on both paths, and only then turns the Sink into
 * an Error.
 */
#include "fb/png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace opds::fb::internal {
namespace {

// What the libpng callbacks report back; plain data, as libpng leaves its
// callbacks by longjmp.
struct Sink {
  // Not owned here: the caller opens and closes it.
  int fd;
  // Nonzero means a write failed, and encodeGrayPng then reports this errno rather than the
  // message.
  int write_errno;
  // A fixed array, not a string, so nothing here needs a destructor that a longjmp would skip.
  // onError keeps at most 199 characters.
  char message[200];
};

void onWrite(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (int err = WriteAll(sink->fd, std::string_view(reinterpret_cast<const char*>(data), length));
      err != 0) {
    sink->write_errno = err;
    // This goes through onError and longjmps out of writeRows.
    png_error(png, "write failed");
  }
}

// Nothing to flush: WriteAll hands each chunk straight to the descriptor.
void onFlush(png_structp) {}

void onError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::strncpy(sink->message, message, sizeof sink->message - 1);
  // strncpy leaves no terminator when the message fills the copy, so it is set here.
  sink->message[sizeof sink->message - 1] = '\0';
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// The libpng calls, alone in a frame that holds nothing with a destructor:
// an error leaves them by longjmp. false on error.
bool writeRows(png_structp png, png_infop info, const GrayImage& image, png_bytepp rows) {
  // setjmp returns nonzero only when onError longjmps back here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

// Zero or negative sizes are rejected. The product is taken in size_t, so large sizes do not
// overflow int.
Status encodeGrayPng(int fd, const GrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
    return Unexpected(Error("invalid image size"));
  }
  Sink sink{fd, 0, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
  if (png == nullptr) return Unexpected(Error("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Unexpected(Error("out of memory"));
  }
  png_set_write_fn(png, &sink, onWrite, onFlush);
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    // The const_cast only matches libpng's signature: png_write_image reads these rows.
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * image.width);
  }
  bool ok = writeRows(png, info, image, rows.data());
  png_destroy_write_struct(&png, &info);
  if (ok) return Ok();
  if (sink.write_errno != 0) return Unexpected(ErrnoError(sink.write_errno));
  return Unexpected(Error(sink.message));
}

}  // namespace opds::fb::internal
