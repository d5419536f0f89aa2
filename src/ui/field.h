#pragma once

#include <string>
#include <vector>

namespace opds::ui {

// An editable line of text, kept as code points so that Backspace removes
// one whole character. No length limit; nothing is normalised or re-cased.
class Field {
 public:
  // Appends one code point.
  void Insert(char32_t r) { codePoints_.push_back(r); }
  // Removes the last code point; nothing when empty.
  void Backspace() {
    if (!codePoints_.empty()) codePoints_.pop_back();
  }
  void Clear() { codePoints_.clear(); }
  // The text as UTF-8; code points that UTF-8 cannot carry become U+FFFD.
  std::string Text() const;

 private:
  std::vector<char32_t> codePoints_;
};

// An empty field.
inline Field NewField() { return Field(); }

}  // namespace opds::ui
