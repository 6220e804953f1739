#include "app/site/news.hpp"

#include <string.h>

#include <cstdint>

#include <fmt/format.h>

#include "app/config/config.hpp"
#include "common/error_text.hpp"
#include "common/http.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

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
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// A reference's ';' stands at most this many bytes after its '&'.
constexpr std::size_t kMaxEntityReach = 10;

// A code point that may follow `lead` as the second byte of a well-formed
// sequence, and the sequence's length; 0 for a byte that starts none.
struct Lead {
  int length;
  unsigned char low, high;
};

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

// The first `marker` in `text` from `from` on. memmem keeps its pace where
// a byte-by-byte search crawls: at every '<' of a mass of them when looking
// for "</item>".
std::size_t find_marker(std::string_view text, std::string_view marker, std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, marker.data(), marker.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

char32_t code_point_at(std::string_view text, std::size_t pos) {
  return common::next_code_point(text, pos);
}

// One code point at `pos` (moved past it) is White_Space; ASCII without
// decoding.
bool blank_at(std::string_view text, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  return common::is_white_space(common::next_code_point(text, pos));
}

// The first `most` words of the text, split at runs of White_Space; no empty
// words. Stops reading once it has them.
std::vector<std::string_view> first_words(std::string_view text, std::size_t most) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size() && words.size() < most;) {
    const std::size_t here = pos;
    const bool blank = blank_at(text, pos);
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos && words.size() < most) words.push_back(text.substr(start));
  return words;
}

// The words of the text joined by single spaces, in one pass.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t word = std::string_view::npos;
  const auto end_word = [&](std::size_t end) {
    if (!out.empty()) out += ' ';
    out.append(text.substr(word, end - word));
    word = std::string_view::npos;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    const bool blank = blank_at(text, pos);
    if (blank && word != std::string_view::npos) {
      end_word(here);
    } else if (!blank && word == std::string_view::npos) {
      word = here;
    }
  }
  if (word != std::string_view::npos) end_word(text.size());
  return out;
}

// The item without its first full-content block, which may hold elements of
// the same names as the ones we read: the item itself when it has none, or a
// view of `storage`.
std::string_view without_full_content(std::string_view item, std::string& storage) {
  const auto open = find_marker(item, kContentOpen);
  if (open == std::string_view::npos) return item;
  storage.assign(item.substr(0, open));
  const auto close = find_marker(item, kContentClose, open + kContentOpen.size());
  if (close != std::string_view::npos) storage += item.substr(close + kContentClose.size());
  return storage;
}

// "Tue, 14 Oct 2025 10:00:00 +0000" gives "14 Oct 2025"; other forms stay.
std::string short_date(std::string pub_date) {
  const auto words = first_words(pub_date, 4);
  if (words.size() == 4 && words.front().ends_with(',')) {
    return fmt::format("{} {} {}", words[1], words[2], words[3]);
  }
  return pub_date;
}

// Markup ('<' to the next '>') dropped, then white space collapsed; a '<'
// with no '>' after it drops the rest.
std::string excerpt_of(std::string_view description) {
  std::string plain;
  plain.reserve(description.size());
  for (std::size_t pos = 0; pos < description.size();) {
    const auto open = description.find('<', pos);
    plain += description.substr(pos, open - pos);
    if (open == std::string_view::npos) break;
    const auto close = description.find('>', open + 1);
    if (close == std::string_view::npos) break;
    pos = close + 1;
  }
  return collapse_white_space(plain);
}

std::optional<char32_t> numeric_reference(std::string_view digits) {
  unsigned base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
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
    if (value > UINT32_MAX) return std::nullopt;
  }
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

std::string decode_feed_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed bytes are copied in runs; only a bad sequence breaks one.
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    const Lead lead = lead_of(b);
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
    if (lead.length == 0 || end - pos != static_cast<std::size_t>(lead.length)) {
      out += bytes.substr(run, pos - run);
      out += kReplacement;
      run = end;
    }
    pos = end;
  }
  out += bytes.substr(run);
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> text_between(std::string_view text,
                                                                          std::string_view open,
                                                                          std::string_view close) {
  const auto start = find_marker(text, open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto inner = start + open.size();
  const auto end = find_marker(text, close, inner);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(inner, end - inner), text.substr(end + close.size())};
}

std::string tag_text(std::string_view item, std::string_view name) {
  const std::string open = fmt::format("<{}", name);
  std::size_t at = 0;
  std::optional<std::size_t> after_name;
  while ((at = find_marker(item, open, at)) != std::string_view::npos) {
    const std::size_t next = at + open.size();
    // "<link" must not match "<linkedin" nor the self-closing "<link/>".
    if (next < item.size() && (item[next] == '>' || common::is_white_space(code_point_at(item, next)))) {
      after_name = next;
      break;
    }
    at += 1;
  }
  if (!after_name) return "";
  const auto tag_end = item.find('>', *after_name);
  if (tag_end == std::string_view::npos) return "";
  const auto content = text_between(item.substr(tag_end + 1), "", fmt::format("</{}>", name));
  if (!content) return "";
  std::string_view raw = common::trim_white_space(content->first);
  if (raw.size() >= kCdataOpen.size() + kCdataClose.size() && raw.starts_with(kCdataOpen) &&
      raw.ends_with(kCdataClose)) {
    raw = common::trim_white_space(raw.substr(kCdataOpen.size(), raw.size() - kCdataOpen.size() - kCdataClose.size()));
  }
  return decode_entities(raw);
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // the text before it is in `out`
  // The first ';' after the current '&', found once for all the '&' before
  // it: a search from every '&' makes a mass of them quadratic.
  std::size_t semi = text.find(';');
  for (auto amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
    if (semi != std::string_view::npos && semi < amp) semi = text.find(';', amp + 1);
    // No reference can end after here.
    if (semi == std::string_view::npos) break;
    // Not a reference: the '&' stays and the rest is read as plain text.
    if (semi - amp > kMaxEntityReach) continue;
    const auto c = entity(text.substr(amp + 1, semi - amp - 1));
    if (!c) continue;
    out += text.substr(copied, amp - copied);
    common::append_utf8(out, *c);
    copied = semi + 1;
    amp = semi;
  }
  out += text.substr(copied);
  return out;
}

std::vector<NewsPost> parse_news(std::string_view feed) {
  std::vector<NewsPost> posts;
  std::string_view rest = feed;
  while (posts.size() < kMaxNewsPosts) {
    const auto item = text_between(rest, kItemOpen, kItemClose);
    if (!item) break;
    rest = item->second;
    std::string storage;
    const std::string_view cleaned = without_full_content(item->first, storage);
    std::string title = tag_text(cleaned, "title");
    std::string link = tag_text(cleaned, "link");
    if (title.empty() || !link.starts_with(kSecureScheme)) continue;
    posts.push_back(NewsPost{std::move(title), std::move(link), short_date(tag_text(cleaned, "pubDate")),
                             tag_text(cleaned, "category"), excerpt_of(tag_text(cleaned, "description"))});
  }
  return posts;
}

std::string serialize_news(const std::vector<NewsPost>& posts) {
  // Room for it all at once: a post's texts may be megabytes long, and a
  // text that grows as it goes copies itself over and over.
  std::size_t size = 2;
  for (const auto& post : posts) {
    size += 64 + post.title.size() + post.url.size() + post.date.size() + post.tag.size() + post.excerpt.size();
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& post : posts) {
    if (out.size() > 1) out += ',';
    out += R"({"title":)";
    common::json::append_string(out, post.title);
    out += R"(,"url":)";
    common::json::append_string(out, post.url);
    out += R"(,"date":)";
    common::json::append_string(out, post.date);
    out += R"(,"tag":)";
    common::json::append_string(out, post.tag);
    out += R"(,"excerpt":)";
    common::json::append_string(out, post.excerpt);
    out += '}';
  }
  out += ']';
  return out;
}

Answer news(App& app) { return news(app, devlog_feed_url()); }

Answer news(App& app, std::string_view feed_url) {
  common::HttpRequest request;
  request.url = std::string(feed_url);
  std::uint16_t status = 0;
  std::string body;
  common::HttpHandlers handlers;
  handlers.on_head = [&](const common::HttpHead& head) {
    status = head.status;
    // A failed answer's body is not wanted.
    return status >= 200 && status <= 299 ? common::Flow::proceed : common::Flow::stop;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return common::Flow::proceed;
  };
  const auto outcome = app.state->http.send(request, handlers);
  if (!outcome) {
    return new_api_error(kNewsCode,
                         fmt::format(fmt::runtime(kCouldNotLoad), common::download_failed_text(outcome.error())));
  }
  if (status < 200 || status > 299) {
    return new_api_error(kNewsCode, fmt::format(fmt::runtime(kHttpStatus), common::status_text(status)));
  }
  return serialize_news(parse_news(decode_feed_text(body)));
}

}  // namespace zb::app
