#pragma once

// Small but complete pictures for the tests, built in memory.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace opds::covers::testing {

inline void PutBig32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

inline void PutBig16(std::string& s, uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}

inline void PutChunk(std::string& png, const std::string& type, const std::string& data) {
  PutBig32(png, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  png += body;
  PutBig32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                            static_cast<uInt>(body.size()))));
}

// A valid 8-bit greyscale PNG of w x h pixels (a grey ramp).
inline std::string Png(uint32_t w, uint32_t h) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBig32(ihdr, w);
  PutBig32(ihdr, h);
  ihdr += std::string("\x08\x00\x00\x00\x00",
                      5);  // depth 8, greyscale, deflate, no filter, no interlace
  PutChunk(png, "IHDR", ihdr);
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw += '\0';  // filter type none
    for (uint32_t x = 0; x < w; ++x) raw += static_cast<char>((x * 255) / (w > 1 ? w - 1 : 1));
  }
  std::vector<Bytef> packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf packed_size = static_cast<uLongf>(packed.size());
  compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  PutChunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
  PutChunk(png, "IEND", "");
  return png;
}

// A marker segment: FF, marker, length (counting itself), payload.
inline std::string Segment(unsigned char marker, const std::string& payload) {
  std::string s;
  s += '\xff';
  s += static_cast<char>(marker);
  PutBig16(s, static_cast<uint32_t>(payload.size() + 2));
  return s + payload;
}

struct JpegOptions {
  unsigned char frame = 0xc0;  // SOF0 baseline; 0xc2 progressive
  int app_padding = 0;         // bytes of APP1/APP2 metadata before the tables
  bool fill_bytes = false;     // extra FF bytes before the frame marker
};

// A JPEG file's marker structure as an encoder writes it: SOI, JFIF APP0,
// optional metadata, quantisation and Huffman tables, the frame header, the
// scan header, some entropy-coded bytes and EOI.
inline std::string Jpeg(uint32_t w, uint32_t h, JpegOptions o = {}) {
  std::string j("\xff\xd8", 2);
  j += Segment(0xe0, std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
  for (int left = o.app_padding; left > 0; left -= 60000) {
    j += Segment(left > 60000 ? 0xe2 : 0xe1, std::string(std::min(left, 60000), 'm'));
  }
  j += Segment(0xdb, std::string(1, '\0') + std::string(64, '\x10'));
  j += Segment(0xc4, std::string(1, '\0') + std::string(16, '\x01') + std::string(16, '\x02'));
  if (o.fill_bytes) j += "\xff\xff\xff";
  std::string frame;
  frame += '\x08';
  PutBig16(frame, h);
  PutBig16(frame, w);
  frame += std::string("\x01\x01\x11\x00", 4);
  j += Segment(o.frame, frame);
  j += Segment(0xda, std::string("\x01\x01\x00\x00\x3f\x00", 6));
  j += std::string("\x12\x34\xff\x00\x56", 5);
  j += std::string("\xff\xd9", 2);
  return j;
}

}  // namespace opds::covers::testing
