/*
 * Fetches the devlog feed over HTTP and answers with its newest-listed posts as a JSON array. The
 * body is collected whole, made well-formed UTF-8, cut into items by plain text search rather than
 * an XML parser, and each item's fields are cleaned before they are serialized. The order matters:
 * repairing the bytes comes first because the later steps read code points, and an item loses its
 * full-content block before its tags are looked up. A transport failure or a status outside 200 to
 * 299 becomes an error answer, while an item lacking a usable title or link is merely left out.
 */
#include "app/news.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "app/config.hpp"
#include "common/http.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "zb-patch/error.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kNewsCode = "news";
constexpr std::string_view kCouldNotLoad = "Could not load the devlog: {}";
constexpr std::string_view kHttpStatus = "Could not load the devlog: HTTP {}";

constexpr std::string_view kItemOpen = "<item>";
constexpr std::string_view kItemClose = "</item>";
constexpr std::string_view kContentOpen = "<content:encoded";  // attributes may follow
constexpr std::string_view kContentClose = "</content:encoded>";
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";
constexpr std::string_view kSecureScheme = "https://";
// A reference's ';' stands at most this many bytes after its '&'.
constexpr std::size_t kMaxEntityReach = 10;

// A code point that may follow `lead` as the second byte of a well-formed
// sequence, and the sequence's length; 0 for a byte that starts none.
struct Lead {
  int length;
  // Both bounds are inclusive and concern the second byte only; later bytes always range from 0x80
  // to 0xBF.
  unsigned char low, high;
};

// The narrowed ranges also keep out overlong forms: after 0xE0 a second byte below 0xA0 would
// spell a code point that fits in two bytes. 0xC0, 0xC1 and everything from 0xF5 up start nothing.
Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// next_code_point moves the position it is given; taking pos by value keeps the caller's position
// where it was.
char32_t code_point_at(std::string_view text, std::size_t pos) {
  return common::next_code_point(text, pos);
}

// Runs of White_Space split the text; no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  // The words are views into `text`, which must outlive them. A start of npos means that no word
  // is open.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    // Kept because the next call moves pos past the code point, while a word ends before the
    // blank.
    const std::size_t here = pos;
    const bool blank = common::is_white_space(common::next_code_point(text, pos));
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t first, std::size_t count) {
  std::string out;
  // first + count must not wrap: SIZE_MAX as "all words" works only with first at 0.
  for (std::size_t i = first; i < first + count && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The item without its first full-content block, which may hold elements of
// the same names as the ones we read.
std::string without_full_content(std::string_view item) {
  const auto open = item.find(kContentOpen);
  if (open == std::string_view::npos) return std::string(item);
  std::string cleaned(item.substr(0, open));
  const auto close = item.find(kContentClose, open + kContentOpen.size());
  // A block that is never closed takes the rest of the item with it.
  if (close != std::string_view::npos) cleaned += item.substr(close + kContentClose.size());
  return cleaned;
}

// "Tue, 14 Oct 2025 10:00:00 +0000" gives "14 Oct 2025"; other forms stay.
std::string short_date(const std::string& pub_date) {
  const auto words = split_words(pub_date);
  // The example splits into six words; the first, "Tue,", ends with a comma, so words 1 to 3 are
  // joined.
  if (words.size() > 3 && words.front().ends_with(',')) return join_words(words, 1, 3);
  return pub_date;
}

// The description arrives with its entities decoded, so markup that was escaped in the feed is
// dropped here too. "<p>One</p>  two" gives "One two"; after a '<' without a '>' nothing more is
// kept.
std::string excerpt_of(std::string_view description) {
  std::string plain;
  bool in_markup = false;
  for (char c : description) {
    if (in_markup) {
      in_markup = c != '>';
    } else if (c == '<') {
      in_markup = true;
    } else {
      plain += c;
    }
  }
  return join_words(split_words(plain), 0, SIZE_MAX);
}

// Takes what stands between "&#" and ';'. "x41" switches to base 16 and gives 4 * 16 + 1 = 65, the
// letter A.
std::optional<char32_t> numeric_reference(std::string_view digits) {
  unsigned base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // One leading '+' is accepted; a sign or an 'x' with no digit after it is refused by the next
  // line.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
    // Checked after each digit, so value is below 2^32 before the next multiplication and cannot
    // overflow 64 bits however many digits follow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they must not reach append_utf8.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<char32_t> entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return U'\u00A0';
  if (name.starts_with('#')) return numeric_reference(name.substr(1));
  return std::nullopt;
}

}  // namespace

// Copies well-formed sequences and puts U+FFFD in place of broken ones. For the bytes E2 82 41, E2
// asks for three bytes, 82 fits and 41 does not: E2 82 becomes one U+FFFD and 41 is then read as
// "A".
std::string decode_feed_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    const Lead lead = lead_of(b);
    // At least the lead byte is consumed, so the loop moves on even for a byte that starts
    // nothing.
    std::size_t end = pos + 1;
    if (lead.length > 0) {
      // The longest start of a well-formed sequence is replaced as one.
      for (int i = 1; i < lead.length && end < bytes.size(); ++i) {
        const auto next = static_cast<unsigned char>(bytes[end]);
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        if (next < low || next > high) break;
        ++end;
      }
    }
    if (lead.length > 0 && end - pos == static_cast<std::size_t>(lead.length)) {
      out += bytes.substr(pos, end - pos);
    } else {
      common::append_utf8(out, 0xFFFD);
    }
    pos = end;
  }
  return out;
}

// Gives the text between the first `open` and the next `close`, and the text after that `close`,
// from which a caller can go on searching. Both are views into `text`.
std::optional<std::pair<std::string_view, std::string_view>> text_between(std::string_view text,
                                                                          std::string_view open,
                                                                          std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto inner = start + open.size();
  const auto end = text.find(close, inner);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(inner, end - inner), text.substr(end + close.size())};
}

// Reads the first element of that name, with or without attributes, and returns its text trimmed,
// unwrapped from CDATA and with entities decoded. A missing or unclosed element gives "", the same
// as an empty one.
std::string tag_text(std::string_view item, std::string_view name) {
  const std::string open = fmt::format("<{}", name);
  std::size_t at = 0;
  std::optional<std::size_t> after_name;
  while ((at = item.find(open, at)) != std::string_view::npos) {
    const std::size_t next = at + open.size();
    // "<link" must not match "<linkedin" nor the self-closing "<link/>".
    if (next < item.size() && (item[next] == '>' || common::is_white_space(code_point_at(item, next)))) {
      after_name = next;
      break;
    }
    at += 1;
  }
  if (!after_name) return "";
  // Skips any attributes: the content starts after the '>' that ends the opening tag.
  const auto tag_end = item.find('>', *after_name);
  if (tag_end == std::string_view::npos) return "";
  const auto content = text_between(item.substr(tag_end + 1), "", fmt::format("</{}>", name));
  if (!content) return "";
  std::string_view raw = common::trim_white_space(content->first);
  // The two markers take 9 + 3 = 12 bytes; the length test keeps the subtraction below from
  // wrapping, and an empty block leaves 0 bytes.
  if (raw.size() >= kCdataOpen.size() + kCdataClose.size() && raw.starts_with(kCdataOpen) &&
      raw.ends_with(kCdataClose)) {
    raw = common::trim_white_space(raw.substr(kCdataOpen.size(), raw.size() - kCdataOpen.size() - kCdataClose.size()));
  }
  return decode_entities(raw);
}

// Works in a single pass and never reads its own output again, so "&amp;lt;" gives "&lt;" and not
// "<".
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out += text.substr(pos, amp - pos);
    const auto semi = text.find(';', amp + 1);
    // The limit keeps a stray '&' from pairing with a distant ';'. In "&#x1F600;" the ';' is 8
    // bytes after the '&', within reach.
    if (semi != std::string_view::npos && semi - amp <= kMaxEntityReach) {
      if (const auto c = entity(text.substr(amp + 1, semi - amp - 1))) {
        common::append_utf8(out, *c);
        pos = semi + 1;
        continue;
      }
    }
    // Not a reference: the '&' stays and the rest is read as plain text.
    out += '&';
    // Only the '&' is passed over, so a reference right behind it is still found: "&&lt;" gives
    // "&<".
    pos = amp + 1;
  }
  out += text.substr(pos);
  return out;
}

std::vector<NewsPost> parse_news(std::string_view feed) {
  std::vector<NewsPost> posts;
  std::string_view rest = feed;
  // The limit counts posts that were kept; skipped items do not use it up.
  while (posts.size() < kMaxNewsPosts) {
    const auto item = text_between(rest, kItemOpen, kItemClose);
    if (!item) break;
    // Moved on before the checks below, since a `continue` would otherwise read the same item
    // forever.
    rest = item->second;
    const std::string cleaned = without_full_content(item->first);
    std::string title = tag_text(cleaned, "title");
    std::string link = tag_text(cleaned, "link");
    if (title.empty() || !link.starts_with(kSecureScheme)) continue;
    posts.push_back(NewsPost{std::move(title), std::move(link), short_date(tag_text(cleaned, "pubDate")),
                             tag_text(cleaned, "category"), excerpt_of(tag_text(cleaned, "description"))});
  }
  return posts;
}

std::string serialize_news(const std::vector<NewsPost>& posts) {
  common::json::Writer out;
  out.begin_array();
  for (const auto& post : posts) {
    out.begin_object();
    out.key("title").string(post.title);
    out.key("url").string(post.url);
    out.key("date").string(post.date);
    out.key("tag").string(post.tag);
    out.key("excerpt").string(post.excerpt);
    out.end_object();
  }
  out.end_array();
  return std::move(out).take();
}

Answer news(App& app) { return news(app, devlog_feed_url()); }

Answer news(App& app, std::string_view feed_url) {
  common::HttpRequest request;
  request.url = std::string(feed_url);
  // Set by on_head and read again after the send; left at 0, it counts as a failure there.
  std::uint16_t status = 0;
  std::string body;
  common::HttpHandlers handlers;
  handlers.on_head = [&](const common::HttpHead& head) {
    status = head.status;
    // A failed answer's body is not wanted.
    return status >= 200 && status <= 299 ? common::Flow::proceed : common::Flow::stop;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    // Pieces are only gathered here, because a multi-byte character or a tag may be split between
    // two of them.
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return common::Flow::proceed;
  };
  const auto outcome = app.state->http.send(request, handlers);
  // A transport error is reported ahead of the status, which may not have been received.
  if (!outcome) {
    return new_api_error(kNewsCode,
                         fmt::format(fmt::runtime(kCouldNotLoad), patch::download_error(outcome.error()).display()));
  }
  if (status < 200 || status > 299) {
    return new_api_error(kNewsCode, fmt::format(fmt::runtime(kHttpStatus), common::status_text(status)));
  }
  return serialize_news(parse_news(decode_feed_text(body)));
}

}  // namespace zb::app
