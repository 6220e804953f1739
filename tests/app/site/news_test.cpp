// The devlog scanner: feeds in, posts out, and its three small routines.
#include "app/site/news.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zb::app {
namespace {

// Tests the devlog scanner as plain text functions, with no network or files. Small builders
// assemble feeds and expected posts, so most tests are tables of input and wanted result run
// through one loop. Coverage goes from whole feeds through parse_news down to the routines for
// tags, markers, entities, UTF-8 repair and JSON output. Tables built on kMass repeat awkward
// markers hundreds of thousands of times, where a scanner that searches to the end for every
// marker would become very slow.
struct Item {
  std::string title;
  std::string link;
  std::string rest = "";  // more elements, as written
};

// Fields go in unescaped, so a row can supply entities, CDATA or broken markup exactly as written.
// An empty link still produces an empty link element, not a missing one.
std::string item(const Item& i) {
  return fmt::format("<item><title>{}</title><link>{}</link>{}</item>\n", i.title, i.link, i.rest);
}

// The channel has a title and a secure link of its own outside any item; a scanner that did not
// confine itself to items would pick them up.
std::string feed(const std::vector<Item>& items) {
  std::string out = "<?xml version=\"1.0\"?><rss><channel><title>Devlog</title><link>https://zembrithal.com/</link>\n";
  for (const auto& i : items) out += item(i);
  return out + "</channel></rss>\n";
}

// The arguments follow the field order of NewsPost. The empty defaults stand for elements the feed
// does not have.
NewsPost post(std::string title, std::string url, std::string date = "", std::string tag = "",
              std::string excerpt = "") {
  return {std::move(title), std::move(url), std::move(date), std::move(tag), std::move(excerpt)};
}

std::vector<std::string> titles(const std::vector<NewsPost>& posts) {
  std::vector<std::string> out;
  for (const auto& p : posts) out.push_back(p.title);
  return out;
}

TEST(ParseNews, FeedsToPosts) {
  struct Case {
    const char* name;
    std::string feed;
    std::vector<NewsPost> want;
  };
  const std::string a = "https://zembrithal.com/a";
  // Beyond the plain fields, the rows fix three rules: the first category wins, only a bare item
  // tag opens an item, and the first full-content block is removed before fields are looked up.
  // Without that removal, a link inside the block would be taken as the post's own, since the
  // block may come before the real link.
  const std::vector<Case> cases = {
      {"an Atom feed has no items",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>A</title><link href=\"https://x/\"/></entry></feed>",
       {}},
      {"an HTML page has no items", "<!doctype html><html><body><h1>Devlog</h1></body></html>", {}},
      {"empty text", "", {}},
      {"every field",
       feed({{"Patch 0.9", a,
              "<pubDate>Tue, 14 Oct 2025 10:00:00 +0000</pubDate><category>Patch notes</category>"
              "<category>Balance</category><description>New &lt;b&gt;tides&lt;/b&gt;</description>"}}),
       {post("Patch 0.9", a, "14 Oct 2025", "Patch notes", "New tides")}},
      {"missing elements give empty texts", feed({{"T", a}}), {post("T", a)}},
      {"an item start tag with attributes is not an item",
       "<item id=\"1\"><title>Hidden</title><link>https://h/</link></item>" + item({"Seen", a}),
       {post("Seen", a)}},
      {"an unclosed item ends the scan", item({"First", a}) + "<item><title>Second</title><link>https://b/</link>",
       {post("First", a)}},
      {"the first full-content block is cut, attributes and all",
       "<item><content:encoded type=\"html\"><link>https://wrong/</link><description>x</description>"
       "</content:encoded><title>T</title><link>" + a + "</link></item>",
       {post("T", a)}},
      {"only the first block is cut, so a second one is searched",
       "<item><title>T</title><content:encoded><link>https://first/</link></content:encoded>"
       "<content:encoded><link>https://second/</link></content:encoded></item>",
       {post("T", "https://second/")}},
      {"an unclosed full-content block takes the rest of the item",
       "<item><title>T</title><link>" + a + "</link><content:encoded><description>gone</description></item>",
       {post("T", a)}},
      {"a CDATA title with entities, blanks around",
       feed({{" <![CDATA[ A &amp; B ]]> ", a}}), {post("A & B", a)}},
      {"a no-break space leads a title: trimming comes before decoding", feed({{"&nbsp;A", a}}),
       {post("\u00A0A", a)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_news(c.feed), c.want) << c.name;
  }
}

TEST(ParseNews, SkipsItemsWithoutTitleOrSecureLinkAndKeepsFourInOrder) {
  // The first five items are unusable and do not count towards the limit of four. "Short link",
  // "One", "Two" and "Three" fill it, so "Four" and "Five" are dropped although they are valid.
  const std::string f = feed({
      {"No link", "", ""},
      {"Plain http", "http://zembrithal.com/p"},
      {"Capital scheme", "HTTPS://zembrithal.com/p"},
      {"", "https://zembrithal.com/empty"},
      {" \t\n ", "https://zembrithal.com/blank"},
      {"Short link", "https://"},
      {"One", "https://zembrithal.com/1"},
      {"Two", "https://zembrithal.com/2"},
      {"Three", "https://zembrithal.com/3"},
      {"Four", "https://zembrithal.com/4"},
      {"Five", "https://zembrithal.com/5"},
  });
  // "https://" alone is 8 bytes and begins right, so it is a link.
  EXPECT_EQ(titles(parse_news(f)), (std::vector<std::string>{"Short link", "One", "Two", "Three"}));
  // With fewer than four usable items, a skipped one in the middle leaves no gap and the order
  // stays.
  EXPECT_EQ(titles(parse_news(feed({{"A", "https://a/"}, {"B", "http://b/"}, {"C", "https://c/"}}))),
            (std::vector<std::string>{"A", "C"}));
}

TEST(ParseNews, DateIsShortenedOnlyFromTheDayNameForm) {
  // The date is split at white space, which includes the no-break space, and the day, month and
  // year after "Tue," are joined with single blanks. "Tue, 14 Oct" has no year and "Tue 14 Oct
  // 2025 10:00" has no comma, so both stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Tue, 14 Oct 2025 10:00:00 +0000", "14 Oct 2025"},
      {"  Tue,\t14  Oct\n2025 10:00:00 GMT ", "14 Oct 2025"},
      {"Tue,\u00A014 Oct 2025 10:00", "14 Oct 2025"},
      {"Tue, 14 Oct", "Tue, 14 Oct"},
      {"14 Oct 2025", "14 Oct 2025"},
      {"2025-10-14", "2025-10-14"},
      {"Tue 14 Oct 2025 10:00", "Tue 14 Oct 2025 10:00"},
      {"", ""},
  };
  for (const auto& [pub_date, want] : cases) {
    const auto posts = parse_news(feed({{"T", "https://a/", "<pubDate>" + pub_date + "</pubDate>"}}));
    // A fatal check, because the next line indexes the first post.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].date, want) << pub_date;
  }
}

TEST(ParseNews, ExcerptLosesMarkupAndExtraWhiteSpace) {
  // Entities are decoded before markup is cut. "1 &lt; 2 and 3 &gt; 2" becomes "1 < 2 and 3 > 2",
  // loses everything from '<' to '>' and ends as "1 2". A lone '>' is kept, while a '<' that is
  // never closed takes the rest of the text with it. "&amp;lt;p&amp;gt;" decodes once to
  // "&lt;p&gt;", which holds no tag and so survives.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&lt;p&gt;Hello&lt;/p&gt;  world", "Hello world"},
      {"1 &lt; 2 and 3 &gt; 2", "1 2"},
      {"a > b", "a > b"},
      {"kept <never closed", "kept"},
      {"<![CDATA[<b>Fan art</b> of the\n\n   week]]>", "Fan art of the week"},
      {"A&nbsp;B\u3000C\u2028D", "A B C D"},
      {"&amp;lt;p&amp;gt;", "&lt;p&gt;"},
      {"  ", ""},
  };
  for (const auto& [description, want] : cases) {
    const auto posts = parse_news(feed({{"T", "https://a/", "<description>" + description + "</description>"}}));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].excerpt, want) << description;
  }
}

TEST(TagText, FindsTheFirstElementOfExactlyThatName) {
  struct Case {
    std::string item;
    const char* name;
    std::string want;
  };
  // After the name must come '>' or white space, so "<linkedin>" does not match "link", and
  // "<link/>" is passed over. Upper and lower case differ in both tags. The text is trimmed, freed
  // of one CDATA wrapper and only then decoded: an escaped wrapper therefore stays as text, and
  // two adjacent sections lose just the outermost markers, leaving "x]]><![CDATA[y".
  const std::vector<Case> cases = {
      {"<link>https://a/</link>", "link", "https://a/"},
      {"<linkedin>x</linkedin><link>y</link>", "link", "y"},
      {"<link/><link>y</link>", "link", "y"},
      {"<link href=\"z\">y</link>", "link", "y"},
      {"<link\n>y</link>", "link", "y"},
      {"<link\u00A0>y</link>", "link", "y"},
      {"<link>a</link><link>b</link>", "link", "a"},
      {"<Link>y</Link>", "link", ""},
      {"<link>y</LINK>", "link", ""},
      {"<link>y", "link", ""},
      {"<link", "link", ""},
      {"<link x", "link", ""},
      {"", "link", ""},
      {"<title>a<b>c</b>d</title>", "title", "a<b>c</b>d"},
      {"<title> \t x \n </title>", "title", "x"},
      {"<title><![CDATA[]]></title>", "title", ""},
      {"<title><![CDATA[ x ]]> </title>", "title", "x"},
      {"<title><![CDATA[x]]><![CDATA[y]]></title>", "title", "x]]><![CDATA[y"},
      {"<title><![CDATA[x</title>", "title", "<![CDATA[x"},
      {"<title>&lt;![CDATA[x]]&gt;</title>", "title", "<![CDATA[x]]>"},
      {"<title>Tides &amp;amp; towers</title>", "title", "Tides &amp; towers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tag_text(c.item, c.name), c.want) << c.item;
  }
}

TEST(TextBetween, GivesTheInnerTextAndTheRest) {
  // The nearest closing marker ends the inner text, so the rest is "c</x>" and still holds the
  // second marker.
  auto got = text_between("a<x>b</x>c</x>", "<x>", "</x>");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "b");
  EXPECT_EQ(got->second, "c</x>");
  // An empty opening marker matches at the very start, so the inner text begins with the first
  // byte.
  got = text_between("b</x>c", "", "</x>");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "b");
  // The closing marker is looked for only after the opening one.
  EXPECT_FALSE(text_between("</x><x>", "<x>", "</x>"));
  EXPECT_FALSE(text_between("abc", "<x>", "</x>"));
}

TEST(DecodeEntities, DecodesKnownReferencesAndLeavesTheRest) {
  // A name between '&' and ';' may be at most 9 bytes: "#00000065" decodes to A, while
  // "#000000065" has 10 and stays. Numbers may carry one '+' but no '-', and must name a valid
  // code point, so surrogates and values above 10FFFF are left as written. "&#0;" gives a real NUL
  // byte, for which the expected string is built by length. In "&a&lt;" the first '&' is kept and
  // the search goes on behind it, so "&lt;" still decodes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&lt;&gt;&amp;&quot;&apos;&nbsp;", "<>&\"'\u00A0"},
      {"&#65;", "A"},
      {"&#+65;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#x+41;", "A"},
      {"&#00000065;", "A"},
      {"&#x1F600;", "\U0001F600"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#0;", std::string(1, '\0')},
      {"&#xD800;", "&#xD800;"},
      {"&#xDFFF;", "&#xDFFF;"},
      {"&#x110000;", "&#x110000;"},
      {"&#-65;", "&#-65;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#+;", "&#+;"},
      {"&#6a;", "&#6a;"},
      {"&;", "&;"},
      {"&LT;", "&LT;"},
      {"&bogus;", "&bogus;"},
      {"&#000000065;", "&#000000065;"},  // a name of 10 bytes
      {"&abcdefghij;", "&abcdefghij;"},
      {"&a&lt;", "&a<"},
      {"&amp;lt;", "&lt;"},
      {"a & b", "a & b"},
      {"&amp", "&amp"},
      {"&", "&"},
      {"plain", "plain"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(decode_entities(text), want) << text;
  }
}

// Reserves the final length first, so even the largest inputs are built with one allocation.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Feeds built to make a scanner search far for every byte: each decodes as
// its small form does.
constexpr std::size_t kMass = 1 << 18;

TEST(DecodeEntities, MassesOfWouldBeReferences) {
  const std::string amps(kMass, '&');
  // In the second row only the last '&' belongs to "lt;", so the result has one '&' fewer and then
  // '<'. "&abcdefghi;" is unknown but has the longest permitted name, so it passes the length
  // limit and has to be looked up every time. In the last row the ';' lies 11 bytes behind the
  // first '&', too far for a name, and 9 behind the second, where the name is unknown; "&gt;"
  // after it must still decode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {amps, amps},
      {amps + "lt;", amps.substr(1) + "<"},
      {amps + ";", amps + ";"},
      {amps + "abc;", amps + "abc;"},
      {repeat("&a", kMass) + ";", repeat("&a", kMass) + ";"},
      {repeat("&abcdefghi;", kMass), repeat("&abcdefghi;", kMass)},
      {repeat("&#00000065;", kMass), std::string(kMass, 'A')},
      {repeat("&#x1F600;&amp;", kMass), repeat("\U0001F600&", kMass)},
      // A ';' before the '&' is no end of it; one after a reference may be.
      {"a;b&lt;", "a;b<"},
      {"&;&lt;", "&;<"},
      {"&lt;;&gt;", "<;>"},
      {"&amp;&amp;", "&&"},
      {"&lt;&", "<&"},
      {"&x&" + std::string(9, 'y') + ";&gt;", "&x&" + std::string(9, 'y') + ";>"},
  };
  for (const auto& [text, want] : cases) {
    // Compares without printing both strings; a failure shows the first 40 bytes of the input
    // instead of all of it.
    EXPECT_TRUE(decode_entities(text) == want) << text.substr(0, 40);
  }
}

TEST(ParseNews, MassesOfMarkersYieldWhatTheirSmallFormsDo) {
  const std::string a = "https://zembrithal.com/a";
  struct Case {
    const char* name;
    std::string feed;
    std::vector<NewsPost> want;
  };
  // The results follow from the small rules. The first '<' of a description never closes, so
  // nothing is left. Each "a \t\n" shrinks to "a " and the final blank is trimmed, hence kMass - 1
  // pairs and one last "a". An unclosed full-content block swallows the title behind it, so those
  // items are skipped and only the final post remains.
  const std::vector<Case> cases = {
      {"a title of '&' only", feed({{std::string(kMass, '&'), a}}), {post(std::string(kMass, '&'), a)}},
      {"a description of '<' only", feed({{"T", a, "<description>" + std::string(kMass, '<') + "</description>"}}),
       {post("T", a)}},
      {"a description of words", feed({{"T", a, "<description>" + repeat("a \t\n", kMass) + "</description>"}}),
       {post("T", a, "", "", repeat("a ", kMass - 1) + "a")}},
      {"a description of white space",
       feed({{"T", a, "<description>" + repeat(" \u3000\n", kMass) + "</description>"}}), {post("T", a)}},
      {"a date of many words", feed({{"T", a, "<pubDate>Tue, 14 Oct 2025 " + repeat("x ", kMass) + "</pubDate>"}}),
       {post("T", a, "14 Oct 2025")}},
      {"\"<title\" that never opens one", "<item>" + repeat("<titlex", kMass) + "<link>" + a + "</link></item>", {}},
      {"a title that never closes", "<item><link>" + a + "</link><title>" + std::string(kMass, 'x') + "</item>", {}},
      {"empty items, then a post", repeat("<item></item>", kMass) + item({"T", a}), {post("T", a)}},
      {"items that never close", repeat("<item>", kMass), {}},
      {"unclosed full-content blocks, then a post",
       repeat("<item><content:encoded><title>x</title></item>", kMass) + item({"T", a}), {post("T", a)}},
      {"a title of invalid UTF-8", decode_feed_text(feed({{std::string(kMass, '\xFF'), a}})),
       {post(repeat("\uFFFD", kMass), a)}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse_news(c.feed) == c.want) << c.name;
  }
}

TEST(DecodeFeedText, ReplacesEachInvalidSequenceOnce) {
  // The longest valid beginning of a sequence is replaced as one unit: E2 82 gives a single
  // U+FFFD. C0 can begin nothing, and ED cannot be followed by A0, so there each byte counts for
  // itself. Some literals are split because a hex escape would otherwise take a following 'b' or
  // 'A' as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \u00E9\U0001F600", "plain \u00E9\U0001F600"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82" "A", "\uFFFD" "A"},             // a cut-short sequence is one
      {"\xF0\x9F\x98", "\uFFFD"},                 // also at the end
      {"\xC0\x80", "\uFFFD\uFFFD"},               // overlong: no valid start
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},     // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(decode_feed_text(bytes), want);
  }
  // Decoding runs before scanning; the bad byte stands directly before the closing title tag,
  // which must come through whole for the post to be found.
  const auto posts = parse_news(decode_feed_text(feed({{"Caf\xE9", "https://a/"}})));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].title, "Caf\uFFFD");
}

TEST(SerializeNews, WritesTheFiveKeysInOrder) {
  // The JSON is compared as one string, so key order and the absence of blanks are fixed too.
  // Empty fields are written as "" and are neither dropped nor null.
  EXPECT_EQ(serialize_news({}), "[]");
  EXPECT_EQ(serialize_news({post("A \"b\"", "https://a/", "14 Oct 2025", "Tag", "Text"), post("C", "https://c/")}),
            R"([{"title":"A \"b\"","url":"https://a/","date":"14 Oct 2025","tag":"Tag","excerpt":"Text"},)"
            R"({"title":"C","url":"https://c/","date":"","tag":"","excerpt":""}])");
}

}  // namespace
}  // namespace zb::app
