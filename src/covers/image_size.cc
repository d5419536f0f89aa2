#include "covers/image_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "covers/covers.h"

namespace opds::covers {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr size_t kFirstRead = 4096;

uint32_t Big32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint32_t Big16(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 8 | b(1);
}

bool IsJpegStart(std::string_view head) {
  return head.size() >= 3 && head.substr(0, 3) == std::string_view("\xff\xd8\xff", 3);
}

// The outcome of reading a header: a size, a damaged or foreign header, or
// a header that goes on past the bytes given.
struct Probe {
  enum class State { kSize, kBad, kShort } state;
  ImageSize size;
  std::string why;
};

Probe Sized(uint32_t w, uint32_t h) {
  // Sides above INT_MAX are clamped; callers refuse them as too large anyway.
  auto side = [](uint32_t v) { return v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v); };
  return {Probe::State::kSize, {side(w), side(h)}, ""};
}
Probe Bad(std::string why) { return {Probe::State::kBad, {}, std::move(why)}; }
Probe Short(std::string why) { return {Probe::State::kShort, {}, std::move(why)}; }

// Signature, then the first chunk, which must be IHDR: length 13, type,
// width, height.
Probe ProbePng(std::string_view s) {
  if (s.size() < 24) return Short("truncated PNG header");
  if (Big32(s, 8) != 13 || s.substr(12, 4) != "IHDR") return Bad("PNG without an IHDR chunk first");
  return Sized(Big32(s, 16), Big32(s, 20));
}

// The start-of-frame markers: C0 to CF except C4 (Huffman tables), C8
// (reserved) and CC (arithmetic coding conditions).
bool IsFrameMarker(unsigned char m) {
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// Walks the marker segments after SOI up to the first frame header, whose
// body is: precision (1), height (2), width (2).
Probe ProbeJpeg(std::string_view s) {
  const Probe truncated = Short("truncated JPEG header");
  size_t at = 2;
  for (;;) {
    if (at >= s.size()) return truncated;
    if (static_cast<unsigned char>(s[at]) != 0xff) return Bad("damaged JPEG header");
    // Any number of fill bytes may precede a marker.
    while (at < s.size() && static_cast<unsigned char>(s[at]) == 0xff) ++at;
    if (at >= s.size()) return truncated;
    unsigned char marker = static_cast<unsigned char>(s[at++]);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda || marker == 0x00 || marker == 0xd8) {
      return Bad("JPEG without a frame header");
    }
    if (at + 2 > s.size()) return truncated;
    uint32_t length = Big16(s, at);
    if (length < 2) return Bad("damaged JPEG header");
    if (IsFrameMarker(marker)) {
      if (length < 7) return Bad("damaged JPEG frame header");
      if (at + 7 > s.size()) return truncated;
      return Sized(Big16(s, at + 5), Big16(s, at + 3));
    }
    at += length;
  }
}

Probe ProbeHead(std::string_view head) {
  if (head.substr(0, kPngSignature.size()) == kPngSignature) return ProbePng(head);
  if (IsJpegStart(head)) return ProbeJpeg(head);
  // A start too short to tell is a short header; anything else is foreign.
  if (head.size() < kPngSignature.size() &&
      (kPngSignature.starts_with(head) || std::string_view("\xff\xd8\xff", 3).starts_with(head))) {
    return Short("truncated picture header");
  }
  return Bad("not a JPEG or PNG picture");
}

}  // namespace

namespace internal {

bool LooksLikePicture(std::string_view head) {
  return head.substr(0, kPngSignature.size()) == kPngSignature || IsJpegStart(head) ||
         (head.size() < kPngSignature.size() && ProbeHead(head).state == Probe::State::kShort);
}

}  // namespace internal

Result<ImageSize> ImageSizeOf(std::string_view head) {
  Probe p = ProbeHead(head);
  if (p.state != Probe::State::kSize) return Unexpected(Error(p.why));
  return p.size;
}

Result<ImageSize> ReadImageSize(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Most headers sit in the first few KiB; read more only while the header
  // goes on, up to the bound.
  std::string head;
  size_t want = kFirstRead;
  bool at_end = false;
  for (;;) {
    while (head.size() < want && !at_end) {
      size_t old = head.size();
      head.resize(want);
      ssize_t n = read(fd, head.data() + old, want - old);
      if (n < 0 && errno == EINTR) {
        head.resize(old);
        continue;
      }
      if (n < 0) return Unexpected(SysError("read", path, errno));
      head.resize(old + static_cast<size_t>(n));
      at_end = n == 0;
    }
    Probe p = ProbeHead(head);
    if (p.state == Probe::State::kSize) return p.size;
    if (p.state == Probe::State::kBad || at_end || want >= internal::kMaxHeadBytes) {
      return Unexpected(Errorf("picture %s: %s", path, p.why));
    }
    want = std::min(want * 4, internal::kMaxHeadBytes);
  }
}

}  // namespace opds::covers
