/*
 * Checks that Field edits whole code points, whether a character is one byte, several bytes, a
 * combining mark, or outside Unicode.
 */
#include "ui/field.h"

#include <gtest/gtest.h>

namespace opds::ui {
namespace {

TEST(Field, StartsEmpty) {
  Field f = NewField();
  EXPECT_EQ(f.Text(), "");
  f.Backspace();
  EXPECT_EQ(f.Text(), "") << "Backspace on an empty field does nothing";
}

TEST(Field, EditsWholeCodePoints) {
  Field f = NewField();
  for (char32_t r : {U'C', U'a', U'f'}) f.Insert(r);
  f.Insert(U'é');  // two UTF-8 bytes
  EXPECT_EQ(f.Text(), "Café");
  f.Backspace();
  EXPECT_EQ(f.Text(), "Caf") << "one Backspace removes both bytes";
  f.Insert(U'😀');  // four UTF-8 bytes
  f.Insert(U' ');
  f.Insert(U'Đ');
  EXPECT_EQ(f.Text(), "Caf😀 Đ");
  f.Backspace();
  f.Backspace();
  EXPECT_EQ(f.Text(), "Caf😀");
  f.Clear();
  EXPECT_EQ(f.Text(), "");
  f.Insert(U'x');
  EXPECT_EQ(f.Text(), "x") << "a cleared field takes new text";
}

TEST(Field, KeepsCaseAndFormAsTyped) {
  Field f = NewField();
  // "e" followed by a combining acute accent stays two code points.
  for (char32_t r : {U'Q', U'e', U'\u0301'}) f.Insert(r);
  // CC 81 is the UTF-8 form of U+0301, so Backspace removes only the accent.
  EXPECT_EQ(f.Text(), "Qe\xCC\x81");
  f.Backspace();
  EXPECT_EQ(f.Text(), "Qe");
}

TEST(Field, CodePointsOutsideUnicodeBecomeReplacementCharacters) {
  Field f = NewField();
  // A surrogate and a value just past U+10FFFF each become U+FFFD.
  f.Insert(0xD800);
  f.Insert(0x110000);
  EXPECT_EQ(f.Text(), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace opds::ui
