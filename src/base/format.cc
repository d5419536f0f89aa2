/*
 * Implements a printf-like formatter over typed FmtArg values, plus UTF-8 helpers. FormatArgs
 * scans the format text, parses each directive's flags, width, precision and verb into a
 * Directive, and passes it with the next argument to FormatOne, which picks a text form and pads
 * it with Pad. Mismatched verbs, missing and extra arguments are written into the output as %!
 * markers instead of failing. Quote uses DecodeRune and IsPrint to escape text, and FormatDuration
 * prints durations in the largest fitting units.
 */
#include "base/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace opds {
namespace {

// Parsed form of one %-directive; -1 in width or precision means none was given.
struct Directive {
  bool minus = false, zero = false, plus = false, space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Directive& dir, bool numeric) {
  // n is how many pad characters are needed; a body already at least as wide as width is written
  // unchanged, so width never truncates.
  int n = dir.width - static_cast<int>(body.size());
  if (n <= 0) {
    out += body;
    return;
  }
  if (dir.minus) {
    out += body;
    out.append(static_cast<size_t>(n), ' ');
  } else if (dir.zero && numeric) {
    // Zero padding goes after a leading sign: "-42" at width 6 becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(static_cast<size_t>(n), '0');
    out += body.substr(sign);
  } else {
    out.append(static_cast<size_t>(n), ' ');
    out += body;
  }
}

std::string IntText(const FmtArg& a, const Directive& dir, int base, bool upper) {
  bool neg = false;
  uint64_t mag;
  if (a.type() == FmtArg::Type::kInt) {
    int64_t v = a.int_value();
    neg = v < 0;
    // Negating in unsigned arithmetic handles INT64_MIN, whose magnitude does not fit in int64_t.
    mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    mag = a.uint_value();
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string body;
  do {
    body.insert(body.begin(), digits[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  } while (mag != 0);
  // Precision is a minimum digit count filled with leading zeros before the sign is added: %.3d of
  // -7 gives "-007".
  if (dir.precision >= 0 && static_cast<int>(body.size()) < dir.precision) {
    body.insert(0, static_cast<size_t>(dir.precision) - body.size(), '0');
  }
  if (neg) {
    body.insert(body.begin(), '-');
  } else if (dir.plus) {
    body.insert(body.begin(), '+');
  } else if (dir.space) {
    body.insert(body.begin(), ' ');
  }
  return body;
}

std::string HexOfBytes(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string DoubleText(double v, const Directive& dir, char verb) {
  char fmt[16];
  // Builds a printf format from the directive, passing on only '+' and the precision (6 by
  // default), since width and the other flags are applied afterwards by Pad; for %.2f with plus
  // set this is "%+.2f".
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", dir.plus ? "+" : "",
                dir.precision >= 0 ? dir.precision : 6, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string ShortestDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Find the shortest precision that reads back the same value.
  for (int p = 1; p <= 17; ++p) {
    char try_buf[64];
    std::snprintf(try_buf, sizeof try_buf, "%.*g", p, v);
    // strtod reading back the same double means no digit is lost: 0.1 stops at precision 1, where
    // %.17g would give 0.10000000000000001.
    if (std::strtod(try_buf, nullptr) == v) return try_buf;
  }
  // Reached when no precision reads back equal, as with NaN, which never equals itself.
  return buf;
}

// The default text form of an argument (%v; %+v when plus).
std::string ValueText(const FmtArg& a, bool plus) {
  switch (a.type()) {
    case FmtArg::Type::kInt:
      return std::to_string(a.int_value());
    case FmtArg::Type::kUint:
      return std::to_string(a.uint_value());
    case FmtArg::Type::kDouble:
      return ShortestDouble(a.double_value());
    case FmtArg::Type::kBool:
      return a.bool_value() ? "true" : "false";
    case FmtArg::Type::kString:
      return std::string(a.string_value());
    case FmtArg::Type::kError:
      return a.error()->message();
    case FmtArg::Type::kList: {
      std::string out = "[";
      for (size_t i = 0; i < a.list()->size(); ++i) {
        if (i > 0) out += ' ';
        out += (*a.list())[i];
      }
      return out + "]";
    }
    case FmtArg::Type::kFields: {
      std::string out = "{";
      bool first = true;
      for (const auto& [name, value] : a.fields()) {
        if (!first) out += ' ';
        first = false;
        if (plus) out += name + ":";
        out += value;
      }
      return out + "}";
    }
    case FmtArg::Type::kDuration:
      return FormatDuration(std::chrono::nanoseconds(a.int_value()));
  }
  return "";
}

std::string BadVerb(char verb, const FmtArg* a) {
  std::string out = "%!";
  out += verb;
  // With no argument left the marker is "%!d(MISSING)"; otherwise the argument's %v text goes in
  // the parentheses, as "%!d(abc)".
  if (a == nullptr) return out + "(MISSING)";
  return out + "(" + ValueText(*a, false) + ")";
}

bool IsNumber(const FmtArg& a) {
  return a.type() == FmtArg::Type::kInt || a.type() == FmtArg::Type::kUint;
}

void FormatOne(std::string& out, const Directive& dir, const FmtArg& a, const Error** wrapped) {
  switch (dir.verb) {
    case 'v':
      Pad(out, ValueText(a, dir.plus), dir, IsNumber(a));
      return;
    case 's':
      // %s refuses integers and doubles, falling through to the %! marker; a precision cuts the
      // text to at most that many bytes.
      if (IsNumber(a) || a.type() == FmtArg::Type::kDouble) break;
      {
        std::string text = ValueText(a, false);
        if (dir.precision >= 0 && static_cast<int>(text.size()) > dir.precision) {
          text.resize(static_cast<size_t>(dir.precision));
        }
        Pad(out, text, dir, false);
      }
      return;
    case 'q':
      if (a.type() != FmtArg::Type::kString && a.type() != FmtArg::Type::kError) break;
      Pad(out, Quote(ValueText(a, false)), dir, false);
      return;
    case 'd':
      if (!IsNumber(a)) break;
      Pad(out, IntText(a, dir, 10, false), dir, true);
      return;
    case 'x':
    case 'X':
      if (IsNumber(a)) {
        Pad(out, IntText(a, dir, 16, dir.verb == 'X'), dir, true);
        return;
      }
      if (a.type() == FmtArg::Type::kString) {
        Pad(out, HexOfBytes(a.string_value(), dir.verb == 'X'), dir, false);
        return;
      }
      break;
    case 'f':
    case 'e':
    case 'g':
      if (a.type() == FmtArg::Type::kDouble) {
        Pad(out, DoubleText(a.double_value(), dir, dir.verb), dir, true);
        return;
      }
      break;
    case 'w':
      if (a.type() != FmtArg::Type::kError) break;
      // Only the first %w is recorded, so for "%w and %w" the cause is the left error while both
      // messages print.
      if (wrapped != nullptr && *wrapped == nullptr) *wrapped = a.error();
      Pad(out, a.error()->message(), dir, false);
      return;
    case 't':
      if (a.type() != FmtArg::Type::kBool) break;
      Pad(out, a.bool_value() ? "true" : "false", dir, false);
      return;
    default:
      break;
  }
  // Reached by every break above, when the verb does not fit the argument.
  out += BadVerb(dir.verb, &a);
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Directive dir;
    ++i;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        dir.minus = true;
      } else if (f == '0') {
        dir.zero = true;
      } else if (f == '+') {
        dir.plus = true;
      } else if (f == ' ') {
        dir.space = true;
      } else {
        break;
      }
    }
    // Digits after the flags form the width; a leading '0' was already taken as the zero flag, so
    // "%05d" is the zero flag plus width 5.
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      dir.width = (dir.width < 0 ? 0 : dir.width * 10) + (format[i] - '0');
    }
    // A '.' sets the precision even with no digits after it, so "%.s" has precision 0 and prints
    // an empty string.
    if (i < format.size() && format[i] == '.') {
      dir.precision = 0;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        dir.precision = dir.precision * 10 + (format[i] - '0');
      }
    }
    // A '%' at the very end has no verb; the marker is written and scanning stops.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    dir.verb = format[i];
    if (dir.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += BadVerb(dir.verb, nullptr);
      continue;
    }
    FormatOne(out, dir, args[next++], wrapped);
  }
  // Unused arguments are listed after the text as "%!(EXTRA a, b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += ValueText(args[k], false);
    }
    out += ")";
  }
  return out;
}

char32_t DecodeRune(std::string_view s, size_t* pos, bool* valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = *pos;
  size_t n = s.size();
  auto bad = [&]() -> char32_t {
    *pos = i + 1;
    if (valid) *valid = false;
    return 0xFFFD;
  };
  // The caller must ensure *pos < s.size(); the first byte is read without a check.
  unsigned char c = p[i];
  if (valid) *valid = true;
  if (c < 0x80) {
    *pos = i + 1;
    return c;
  }
  int len;
  char32_t cp;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are never valid in UTF-8, so they fall to bad().
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  // A sequence cut off by the end of s is invalid, and bad() advances by one byte so the caller
  // resumes at the next one.
  if (i + static_cast<size_t>(len) > n) return bad();
  for (int k = 1; k < len; ++k) {
    unsigned char cc = p[i + static_cast<size_t>(k)];
    if ((cc & 0xC0) != 0x80) return bad();
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (below the smallest value for that length, such as 0xE0 0x80 0x80
  // giving 0), values past U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  *pos = i + static_cast<size_t>(len);
  return cp;
}

void AppendRune(std::string& out, char32_t cp) {
  // Values that UTF-8 cannot encode are replaced by U+FFFD before a length is chosen.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Code points that do not print: controls, separators other than the ASCII
// space, common format characters, private use and non-characters.
bool IsPrint(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x1680 || cp == 0x180E) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  // (cp & 0xFFFE) == 0xFFFE catches the last two code points of every plane: U+FFFE, U+FFFF,
  // U+1FFFE and so on.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    bool valid = true;
    char32_t cp = DecodeRune(s, &i, &valid);
    // An invalid byte is escaped alone as \x with its own value; DecodeRune moved on by one byte,
    // so the next byte is tried afresh.
    if (!valid) {
      auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(cp)) {
      // Printable code points are copied as their original bytes rather than re-encoded.
      out.append(s.substr(start, i - start));
    } else if (cp < 0x80) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    }
  }
  return out + "\"";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // Zero is handled here so it prints as "0s" rather than "0ns".
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as unsigned covers the most negative value; the sign is put back at the end.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  // Fraction with trailing zeros dropped.
  auto frac = [](uint64_t v, int digits) {
    std::string f;
    bool print = false;
    for (int k = 0; k < digits; ++k) {
      uint64_t digit = v % 10;
      v /= 10;
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
    }
    return std::make_pair(f.empty() ? f : "." + f, v);
  };
  if (u < 1000000000ULL) {
    // Under a second: ns, µs or ms.
    const char* unit;
    int digits;
    if (u < 1000) {
      unit = "ns", digits = 0;
    } else if (u < 1000000) {
      unit = "µs", digits = 3;
    } else {
      unit = "ms", digits = 6;
    }
    auto [f, whole] = frac(u, digits);
    out = std::to_string(whole) + f + unit;
  } else {
    auto [f, secs] = frac(u, 9);
    // From a second up: 5400500000000 ns gives 5400 s with fraction .5, hence "1h30m0.5s"; minutes
    // print whenever hours do, even when zero.
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(s) + f + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace opds
