/*
 * UTF-8 aware text helpers built on DecodeRune and AppendRune: trimming, a partial lower-case
 * table, ASCII case and folding, strict integer parsing, percent-encoding, splitting, cutting by
 * character count and display escaping. ToLower and TrimSpace keep malformed bytes as they are,
 * while ShownText writes back every code point it decodes.
 */
#include "base/strings.h"

#include <charconv>

#include "base/format.h"

namespace opds {

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000..U+200A form one contiguous run, tested as a range rather than as cases.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    bool valid = true;
    char32_t cp = DecodeRune(s, &next, &valid);
    // An invalid byte stops the scan, so malformed text is never trimmed away.
    if (!valid || !IsSpaceRune(cp)) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t begin = end - 1;
    // Steps back over at most three continuation bytes (0b10xxxxxx), the most a four-byte sequence
    // has after its lead byte.
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    size_t next = begin;
    bool valid = true;
    char32_t cp = DecodeRune(s, &next, &valid);
    // The decode must end exactly at `end`; otherwise the back-step landed on a broken sequence
    // and the tail is kept. Example: for "x\xc3" the decode at index 1 is invalid, so nothing is
    // cut.
    if (!valid || next != end || !IsSpaceRune(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

namespace {

char32_t LowerRune(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  // Latin Extended-A: upper case at even code points (with two odd runs).
  if (cp >= 0x100 && cp <= 0x137) return cp | 1;
  // In this run capitals sit at odd points: 0x139 goes to 0x13A, while 0x13A stays as it is.
  if (cp >= 0x139 && cp <= 0x148) return (cp & 1) ? cp + 1 : cp;
  if (cp >= 0x14A && cp <= 0x177) return cp | 1;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E) return (cp & 1) ? cp + 1 : cp;
  // Vietnamese letters with two diacritics (Latin Extended Additional).
  if (cp >= 0x1E00 && cp <= 0x1EFF) return cp | 1;
  if (cp == 0x1A0 || cp == 0x1AF) return cp + 1;  // Ơ, Ư
  if (cp == 0x110) return 0x111;                  // Đ
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    bool valid = true;
    char32_t cp = DecodeRune(s, &i, &valid);
    // Invalid bytes and unchanged code points are copied as their original bytes, so nothing is
    // re-encoded unless it changes.
    char32_t lower = valid ? LowerRune(cp) : cp;
    if (!valid || lower == cp) {
      out.append(s.substr(start, i - start));
    } else {
      AppendRune(out, lower);
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding is byte for byte, so inputs of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a '-' but not a '+'; neither may follow the other.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  // sign is 1 only for a leading '-' with no '+' before it, so "+-5" and "-+5" both fail the digit
  // check below.
  size_t sign = !plus && !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() <= sign || s[sign] < '0' || s[sign] > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars reports overflow as an error code, and a trailing byte leaves end short of the
  // data's end, so "5x" is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void AppendPercentEncoded(std::string& out, std::string_view s, const ByteSet& literal) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t run = 0;  // start of the literal bytes not copied yet
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (literal[c]) continue;
    // Flushes the pending run of literal bytes in one append before the escape. Example: "1 2"
    // appends "1", then "%20", then "2" after the loop.
    out.append(s.data() + run, i - run);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string PercentEncode(std::string_view s, const ByteSet& literal) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, literal);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The last piece may be empty: an empty input gives one empty piece, and "a|b||" gives four.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Counting stops after whole characters, so the cut never ends inside one.
  for (size_t runes = 0; i < s.size() && runes < n; ++runes) DecodeRune(s, &i);
  return s.substr(0, i);
}

std::string ShownText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = DecodeRune(s, &i);
    bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
    AppendRune(out, control ? U'?' : cp);
  }
  return out;
}

}  // namespace opds
