/*
 * Converts between compressed pictures in memory and flat 8-bit pixel buffers, using libjpeg for
 * JPEG and libpng's simplified interface for PNG. The public calls check their input, run the
 * codec and turn a codec failure into a failed status carrying the library's own text. The JPEG
 * side leaves libjpeg by longjmp, so every call has its own error record and shares no state with
 * another. The PNG side needs no jump, since libpng reports failure there by its return value.
 */
#include "internal/server/service/auth/captcha/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>

namespace server::service::auth::captcha {

using errcode::Expected;
using errcode::Status;

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the codec call with the library's message.
struct JpegError {
  // Must stay the first member: libjpeg only holds a pointer to this field, and OnJpegError casts
  // that pointer back to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// A warning means corrupt data that libjpeg would paper over; a captcha
// background must decode cleanly, so it fails as well.
void OnJpegWarning(j_common_ptr cinfo, int level) {
  if (level < 0) OnJpegError(cinfo);
}

// The decode and encode bodies hold no C++ objects with destructors, so the
// jump out of libjpeg skips nothing.
bool DecodeInto(const unsigned char* data, unsigned long size, Image* out, JpegError* err) {
  jpeg_decompress_struct cinfo;
  // Set before jpeg_create_decompress, which can already report an error. jpeg_std_error fills in
  // the default handlers, so ours are installed after it.
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = OnJpegError;
  err->mgr.emit_message = OnJpegWarning;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // Belongs between the header read, which picks a default output colour space, and the start,
  // which fixes the conversion.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // Checked before the pixel buffer is sized, which bounds it to 8192 * 8192 * 3 = 201326592
  // bytes.
  if (cinfo.output_components != 3 || cinfo.output_width == 0 || cinfo.output_height == 0 ||
      cinfo.output_width > 8192 || cinfo.output_height > 8192) {
    std::snprintf(err->message, sizeof err->message, "unexpected JPEG layout %ux%u with %d components",
                  cinfo.output_width, cinfo.output_height, cinfo.output_components);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  out->channels = 3;
  out->pixels.resize(size_t(out->width) * out->height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + size_t(cinfo.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool EncodeInto(const Image& rgb, int quality, unsigned char** buf, unsigned long* size, JpegError* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = OnJpegError;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // The caller passes a null buffer, so libjpeg allocates the output with malloc; the final
  // pointer and length are stored by jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(rgb.width);
  cinfo.image_height = static_cast<JDIMENSION>(rgb.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space and also reset the quality, so this call stands between
  // those two settings.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.pixels.data()) + size_t(cinfo.next_scanline) * rgb.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// The codecs compute row addresses from the width and channels alone, so the buffer must match
// exactly: 300x220 in RGB needs 198000 bytes.
bool Valid(const Image& img, int channels) {
  return img.channels == channels && img.width > 0 && img.height > 0 &&
         img.pixels.size() == size_t(img.width) * img.height * channels;
}

}  // namespace

Expected<Image> DecodeJPEG(std::string_view data) {
  if (data.empty()) return Status::Fail("decode JPEG: empty data");
  Image img;
  JpegError err{};
  if (!DecodeInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &img, &err))
    return Status::Failf("decode JPEG: {}", err.message);
  return img;
}

Expected<std::string> EncodeJPEG(const Image& rgb, int quality) {
  if (!Valid(rgb, 3)) return Status::Fail("encode JPEG: not an RGB picture");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  JpegError err{};
  bool ok = EncodeInto(rgb, quality, &buf, &size, &err);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return Status::Failf("encode JPEG: {}", err.message);
  return out;
}

Expected<std::string> EncodePNG(const Image& rgba) {
  if (!Valid(rgba, 4)) return Status::Fail("encode PNG: not an RGBA picture");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(rgba.width);
  image.height = static_cast<png_uint_32>(rgba.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A first pass without a buffer only finds the size. The row stride of 0 tells libpng that the
  // rows are packed without padding.
  if (!png_image_write_get_memory_size(image, size, 0, rgba.pixels.data(), 0, nullptr))
    return Status::Failf("encode PNG: {}", image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.pixels.data(), 0, nullptr))
    return Status::Failf("encode PNG: {}", image.message);
  out.resize(size);
  return out;
}

}  // namespace server::service::auth::captcha
