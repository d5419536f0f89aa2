/*
 * Turns the program's argument list into a ParsedFlags value and builds the usage text, both
 * driven by the one kFlags table. ParseFlags reads the arguments left to right, splits off any
 * "=value", looks the name up with Find, and fills the matching Flags field; ParseBool and
 * ParseInt check values. A later use of a flag overwrites an earlier one. Parsing stops at the
 * first error or help request.
 */
#include "app/flags.h"

#include <cstdint>
#include <string_view>

#include "base/format.h"

namespace opds::app {
namespace {

enum class Type { kString, kBool, kInt };

// One row of the flag table; its type decides whether ParseFlags needs a value and which type word
// Usage prints after the name.
struct FlagDef {
  const char* name;
  Type type;
  const char* help;
};

// The order here is the order of the usage text.
constexpr FlagDef kFlags[] = {
    {"config", Type::kString, "path to feeds.conf"},
    {"local", Type::kString, "run off-device, writing books under this directory"},
    {"dry-run", Type::kBool, "report what would be downloaded, download nothing"},
    {"limit", Type::kInt, "stop after this many new books (0 means unlimited)"},
    {"browse", Type::kBool,
     "launch the interactive touch browser instead of the non-interactive sync"},
    {"version", Type::kBool, "print the version and exit"},
};

// Exact-name linear search. Unknown names, including h and help, give null.
const FlagDef* Find(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Only the listed spellings are accepted; any other text returns false and leaves *out as it was.
bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// A whole number in decimal, or with a 0x, 0o, 0b or leading-0 (octal)
// base prefix, an optional sign, and underscores between digits.
bool ParseInt(const std::string& s, int64_t* out, bool* range) {
  *range = false;
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;
  // Needs a character after the 0: "0x10" reads "10" in base 16, giving 16; "017" drops only the 0
  // and reads "17" in base 8; a lone "0" stays decimal.
  if (t.size() > 1 && t[0] == '0') {
    prefix = true;
    // OR-ing with 0x20 folds ASCII capitals to lower case, so "0X", "0O" and "0B" work too.
    switch (t[1] | 0x20) {
      case 'x':
        base = 16;
        t.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        t.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        t.remove_prefix(2);
        break;
      default:
        base = 8;
        t.remove_prefix(1);
        break;
    }
  }
  // An underscore may follow only a digit or the base prefix; a trailing one is rejected after the
  // loop.
  enum { kStart, kPrefix, kDigit, kUnderscore } prev = prefix ? kPrefix : kStart;
  bool any = false;
  uint64_t v = 0;
  for (char c : t) {
    if (c == '_') {
      if (prev != kDigit && prev != kPrefix) return false;
      prev = kUnderscore;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    // Letters map to 10 through 35, so a digit outside the base, such as 8 in octal or g in hex,
    // is a parse error.
    if (d >= base) return false;
    prev = kDigit;
    any = true;
    // Once the value has overflowed, the loop only goes on checking the remaining characters'
    // syntax.
    if (*range) continue;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *range = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (prev == kUnderscore || !any) {
    *range = false;
    return false;
  }
  // A negative value may reach 2^63, because -2^63 fits in int64_t; 0 - v, computed unsigned,
  // converts to that minimum.
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (*range || v > limit) {
    *range = true;
    return false;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags result;
  auto fail = [&](std::string msg) {
    result.outcome = ParsedFlags::Outcome::kError;
    result.error = std::move(msg);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a non-flag, so parsing stops there.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: stop here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // Rejects "---limit=1" (name "-limit=1") and "-=1" (name "=1").
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      // Help is checked only for names outside the table, after earlier arguments have been
      // handled, so an earlier error wins.
      if (name == "h" || name == "help") {
        result.outcome = ParsedFlags::Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->type == Type::kBool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return fail(Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      if (name == "dry-run") result.flags.dry_run = b;
      if (name == "browse") result.flags.browse = b;
      if (name == "version") result.flags.version = b;
      continue;
    }
    // The next argument is taken whatever it starts with, so "-limit -3" gives -3.
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (def->type == Type::kInt) {
      int64_t n = 0;
      bool range = false;
      if (!ParseInt(value, &n, &range)) {
        return fail(Sprintf("invalid value %q for flag -%s: %s", value, name,
                            range ? "value out of range" : "parse error"));
      }
      result.flags.limit = n;
    } else if (name == "config") {
      result.flags.config = value;
    } else {
      result.flags.local = value;
    }
  }
  return result;
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.type == Type::kString) out += " string";
    if (f.type == Type::kInt) out += " int";
    out += "\n    \t";
    out += f.help;
    // Only config has a default worth printing.
    if (std::string(f.name) == "config") out += Sprintf(" (default %q)", kDefaultConfigPath);
    out += "\n";
  }
  return out;
}

}  // namespace opds::app
