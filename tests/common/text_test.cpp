#include "common/text.hpp"

#include <gtest/gtest.h>

namespace zb::common {
namespace {

TEST(Quoted, EscapesAsMessagesShowThem) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"Game/bin/zembrithal.exe", R"("Game/bin/zembrithal.exe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // non-ASCII stays
      {"e\xcc\x81", R"("e\u{301}")"},                                 // combining acute
      {"a\xe2\x80\xa8", R"("a\u{2028}")"},                            // line separator
      {"\xc2\xa0", R"("\u{a0}")"},                                     // no-break space
      {"\xe2\x80\x8b", R"("\u{200b}")"},                               // format character
      {"\xff", R"("\u{fffd}")"},                                       // invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

TEST(Trim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \r\n"), "x y");
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  EXPECT_EQ(trim_white_space("\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
                             "a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"),
            "a");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is not white space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("a\xc2\xa0" "b"), "a\xc2\xa0" "b");
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(206), "206 Partial Content");
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

}  // namespace
}  // namespace zb::common
