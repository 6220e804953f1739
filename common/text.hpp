#pragma once
// Small text helpers shared by every module: the quoted form used in messages,
// trimming of Unicode white space, and HTTP status texts.
// All functions take and return UTF-8; none fails.
#include <cstdint>
#include <string>
#include <string_view>

namespace zb::common {

// The text in double quotes with `"` and `\` escaped, NUL, tab, CR and LF as
// \0 \t \r \n, and every non-printable or combining (Grapheme_Extend)
// character as \u{hex}. Invalid UTF-8 bytes are shown as \u{fffd}.
std::string quoted(std::string_view text);

// Removes every character with the Unicode White_Space property from both
// ends; nothing inside changes.
std::string_view trim_white_space(std::string_view text);

// True when the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The standard reason phrase of an HTTP status, or an empty view when the
// code has none.
std::string_view reason_phrase(unsigned status);

// "404 Not Found"; a code without a standard phrase reads
// "599 <unknown status code>".
std::string status_text(unsigned status);

// Decodes one UTF-8 sequence at `pos`; returns U+FFFD and advances one byte for
// an invalid one. Shared by the text helpers.
char32_t next_code_point(std::string_view text, std::size_t& pos, bool* valid = nullptr);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// True when every byte sequence is valid UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

}  // namespace zb::common
