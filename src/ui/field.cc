/*
 * Encodes the stored code points as UTF-8, one AppendRune call each.
 */
#include "ui/field.h"

#include "base/format.h"

namespace opds::ui {

std::string Field::Text() const {
  std::string out;
  out.reserve(codePoints_.size());
  for (char32_t r : codePoints_) AppendRune(out, r);
  return out;
}

}  // namespace opds::ui
