#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace opds {

// A record that prints with %v as "{1 2}" and with %+v as "{X:1 Y:2}".
template <typename T>
concept HasFmtFields = requires(const T& t) {
  { t.FmtFields() } -> std::convertible_to<std::vector<std::pair<std::string, std::string>>>;
};

// One argument of Sprintf/Errorf. Holds views of its value: it must not
// outlive the call it is built for.
class FmtArg {
 public:
  enum class Type { kInt, kUint, kDouble, kBool, kString, kError, kList, kFields, kDuration };

  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : type_(Type::kInt), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : type_(Type::kUint), u_(v) {}
  FmtArg(double v) : type_(Type::kDouble), d_(v) {}
  FmtArg(bool v) : type_(Type::kBool), b_(v) {}
  FmtArg(std::string_view v) : type_(Type::kString), s_(v) {}
  FmtArg(const std::string& v) : type_(Type::kString), s_(v) {}
  FmtArg(const char* v) : type_(Type::kString), s_(v) {}
  FmtArg(const Error& e) : type_(Type::kError), e_(&e) {}
  FmtArg(const std::vector<std::string>& v) : type_(Type::kList), list_(&v) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : type_(Type::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <HasFmtFields T>
  FmtArg(const T& record) : type_(Type::kFields), fields_(record.FmtFields()) {}

  Type type() const { return type_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  bool bool_value() const { return b_; }
  std::string_view string_value() const { return s_; }
  const Error* error() const { return e_; }
  const std::vector<std::string>* list() const { return list_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  Type type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
  const Error* e_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Formats with the verbs the program's texts use: %s %d %q %v %+v %w %x %X
// %f with optional flags ('-', '0', '+', ' '), width and precision, and %%.
// %w prints the error's message; the first %w error is stored in *wrapped
// when wrapped is not null. A verb that does not fit its argument prints
// "%!verb(...)" instead of failing, as mistakes in a text must not crash.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       const Error** wrapped = nullptr);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// An error whose message is the formatted text and whose cause is the
// argument of the first %w, if any.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  const Error* wrapped = nullptr;
  std::string msg = FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)), &wrapped);
  if (wrapped != nullptr) return Error(std::move(msg), *wrapped);
  return Error(std::move(msg));
}

// `s` in double quotes: backslash before '"' and '\\', \a \b \f \n \r \t \v
// for those controls, \xNN for other control bytes and invalid UTF-8,
// \uNNNN or \UNNNNNNNN for other code points that do not print.
std::string Quote(std::string_view s);

// A duration as "45s", "1m30s", "500ms", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Decodes one code point of UTF-8 at s[*pos] and advances *pos; an invalid
// or truncated sequence yields U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, size_t* pos, bool* valid = nullptr);
// Appends the UTF-8 form of cp.
void AppendRune(std::string& out, char32_t cp);

}  // namespace opds
