#pragma once
// The devlog news: the newest posts of the website's RSS feed, read with a
// few plain substring searches rather than an XML parser.
//
// Guarantees: a feed text never fails; anything the scanner does not
// recognise yields fewer posts or none. At most four posts come back, in feed
// order, each with a non-empty title and a link that begins "https://".
// Not guaranteed: that the feed is well-formed XML, or that every element of
// a well-formed feed is found (an <item> with attributes is not).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shared/app.hpp"
#include "app/shared/bridge.hpp"

namespace zb::app {

struct NewsPost {
  std::string title;
  std::string url;
  std::string date;     // "14 Oct 2025" out of an RFC 822 pubDate; other forms as written
  std::string tag;      // the first category; "" without one
  std::string excerpt;  // the description without markup, white space collapsed

  bool operator==(const NewsPost&) const = default;
};

inline constexpr std::size_t kMaxNewsPosts = 4;

// The feed's bytes as text: every invalid UTF-8 sequence becomes one U+FFFD.
std::string decode_feed_text(std::string_view bytes);

// At most kMaxNewsPosts posts out of the feed text.
std::vector<NewsPost> parse_news(std::string_view feed);

// The text between the first `open` and the first `close` after it, and the
// text after that `close`; both views into `text`.
std::optional<std::pair<std::string_view, std::string_view>> text_between(std::string_view text,
                                                                          std::string_view open,
                                                                          std::string_view close);

// The trimmed, decoded content of the first element `name` of `item` (a
// CDATA section unwrapped); "" when there is none.
std::string tag_text(std::string_view item, std::string_view name);

// Character references: the five XML names, nbsp, and numeric ones; anything
// else stays as written. One pass: "&amp;lt;" gives "&lt;".
std::string decode_entities(std::string_view text);

// [{"title","url","date","tag","excerpt"}, ...]
std::string serialize_news(const std::vector<NewsPost>& posts);

// The command: the built-in feed address, with the shared HTTP client.
Answer news(App& app);
// The same with another feed address.
Answer news(App& app, std::string_view feed_url);

}  // namespace zb::app
