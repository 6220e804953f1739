#include "common/url.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zb::common {
namespace {

Url must_parse(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) throw std::runtime_error("cannot parse " + std::string(text) + ": " + std::string(url.error().text()));
  return *url;
}

struct HrefCase {
  std::string_view input, href;
};

TEST(UrlParse, AbsoluteUrlsSerializeInNormalForm) {
  const HrefCase cases[] = {
      // scheme and host lower-cased, path case kept, empty path becomes "/"
      {"HTTPS://Example.COM/Path/File.JSON", "https://example.com/Path/File.JSON"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com?q#f", "https://example.com/?q#f"},
      // default ports dropped, others kept
      {"https://example.com:443/en", "https://example.com/en"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:/", "http://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"ws://x:80/", "ws://x/"},
      {"wss://x:443/", "wss://x/"},
      {"ftp://x:21/", "ftp://x/"},
      {"sc://x:80/", "sc://x:80/"},
      // surrounding C0 controls and spaces dropped, tabs and line breaks removed
      {" \x01\x1f https://example.com/a \x7f?", "https://example.com/a%20%7F?"},
      {"  https://example.com/  \x01", "https://example.com/"},
      {"ht\ttp://exa\nmple.com/a\rb", "http://example.com/ab"},
      // backslashes and extra slashes in special URLs
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:/example.com/", "http://example.com/"},
      {"https:///example.com//a", "https://example.com//a"},
      // dot segments, also percent-encoded ones
      {"http://h/a/b/../c/./d", "http://h/a/c/d"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a/.%2e/b", "http://h/b"},
      {"http://h/a/%2E/b", "http://h/a/b"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/a/b/.", "http://h/a/b/"},
      {"http://h/../../a", "http://h/a"},
      {"http://h/.../a", "http://h/.../a"},
      {"http://h/%2e%2e%2e/a", "http://h/%2e%2e%2e/a"},
      // percent-encoding: path, query (special and not), fragment
      {"http://h/a b/\"<>`{}|^/\xc3\xa9", "http://h/a%20b/%22%3C%3E%60%7B%7D|^/%C3%A9"},
      {"http://h/%zz%41%2F", "http://h/%zz%41%2F"},
      {"http://h/?a b\"<>'`{}\xc3\xa9", "http://h/?a%20b%22%3C%3E%27`{}%C3%A9"},
      {"sc://h/?a b'", "sc://h/?a%20b'"},
      {"http://h/#a b\"<>`{}#\xc3\xa9", "http://h/#a%20b%22%3C%3E%60{}#%C3%A9"},
      {"http://h/?#", "http://h/?#"},
      // userinfo
      {"http://user:pass@h/", "http://user:pass@h/"},
      {"http://u s;e=r:p@s[s]w@h/", "http://u%20s%3Be%3Dr:p%40s%5Bs%5Dw@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://u:p:q@h/", "http://u:p%3Aq@h/"},
      {"http://:@h/", "http://h/"},
      {"http://:p@h/", "http://:p@h/"},
      {"http://u:@h/", "http://u@h/"},
      // IPv4: decimal, hex, octal, fewer than four parts, trailing dot
      {"http://192.168.0.1/", "http://192.168.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://3232235521/", "http://192.168.0.1/"},
      {"http://0xC0A80001/", "http://192.168.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://1.256/", "http://1.0.1.0/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://%30x7f.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4x/", "http://1.2.3.4x/"},  // last label not a number: a domain
      {"sc://1.2.3/", "sc://1.2.3/"},            // opaque hosts are not addresses
      // IPv6, compressed on output
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[0::0]/", "http://[::]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
      {"sc://[0:0::1]/", "sc://[::1]/"},
      // domains: percent-decoded, IDNA (non-transitional), hyphens allowed
      {"http://%41.com/", "http://a.com/"},
      {"http://B\xc3\x9c" "CHER.example/", "http://xn--bcher-kva.example/"},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://fa\xc3\x9f.example/", "http://xn--fa-hia.example/"},
      {"http://\xef\xbc\xa5\xef\xbc\xb8.com\xe3\x80\x82org/", "http://ex.com.org/"},  // fullwidth, U+3002
      {"http://-x-.example/", "http://-x-.example/"},
      {"http://-\xc3\xbc-.example/", "http://xn-----xka.example/"},
      {"http://a..b/", "http://a..b/"},
      {"http://example.com./", "http://example.com./"},
      // non-special schemes: opaque hosts, hierarchical and opaque paths
      {"sc://Host/P", "sc://Host/P"},
      {"sc://\xc3\xbc/a b", "sc://%C3%BC/a%20b"},
      {"sc://a%20b/", "sc://a%20b/"},
      {"sc://h", "sc://h"},
      {"sc://", "sc://"},
      {"sc:/a/../b", "sc:/b"},
      {"sc:/..//p", "sc:/.//p"},  // "/." keeps the path from reading as a host
      {"sc:", "sc:"},
      {"sc:h/a\\b", "sc:h/a\\b"},
      {"MAILTO:Jane@Example.com", "mailto:Jane@Example.com"},
      {"sc:a b?x", "sc:a b?x"},
      {"sc:a  #x", "sc:a %20#x"},
      {"sc:\x01\xc3\xa9", "sc:%01%C3%A9"},
      {"web+demo:x", "web+demo:x"},
      // invalid UTF-8 is read as U+FFFD
      {"http://h/\xff", "http://h/%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().text();
    EXPECT_EQ(url->href(), c.href) << c.input;
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->href(), c.href);
  }
}

struct ErrorCase {
  std::string_view input, error;
};

TEST(UrlParse, FailuresNameTheirCause) {
  const ErrorCase cases[] = {
      {"http://", "empty host"},
      {"https://?q", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"sc://u@/", "empty host"},
      {"sc://:1/", "empty host"},
      {"http://a\xe2\x80\x8d" "b/", "invalid international domain name"},  // joiner without a virama
      {"http://\xd7\x90" "a/", "invalid international domain name"},      // Hebrew with Latin in a label
      {"http://%ff/", "invalid international domain name"},
      {"http://xn--/", "invalid international domain name"},
      {"http://xn--a.example/", "invalid international domain name"},
      {"http://\xc2\xad/", "invalid international domain name"},  // maps to nothing
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"sc://h:x/", "invalid port number"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://999999999999999999999999/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
      {"http://08/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://foo.0x4/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[::1::]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[g::1]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::127.0.0.1.1]/", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://[::256.0.0.1]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"http://a|b/", "invalid domain character"},
      {"http://x[::1]/", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"sc://a^b/", "invalid domain character"},
      {"", "relative URL without a base"},
      {"/en/devlog", "relative URL without a base"},
      {"example.com", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
      {"file:///etc/passwd", "unsupported URL scheme"},
      {"FILE://host/x", "unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " gave " << url->href();
    EXPECT_EQ(url.error().text(), c.error) << c.input;
  }
}

TEST(UrlParse, InputOver4GiBIsRefusedUnread) {
  // Untouched anonymous pages: nothing is allocated unless the parser reads.
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 1;
  struct Mapping {
    void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ~Mapping() {
      if (p != MAP_FAILED) munmap(p, kSize);
    }
  } mapping;
  if (mapping.p == MAP_FAILED) GTEST_SKIP() << "no address space for 4 GiB";
  const std::string_view huge(static_cast<const char*>(mapping.p), kSize);
  EXPECT_EQ(Url::parse(huge).error().text(), "URLs more than 4 GB are not supported");
  EXPECT_EQ(must_parse("http://a/").join(huge).error().text(), "URLs more than 4 GB are not supported");
}

TEST(UrlParse, Components) {
  const auto full = must_parse("HTTPS://User:Pa%20ss@Example.COM:8443/a/b%2Fc?x=1&y#frag");
  EXPECT_EQ(full.scheme(), "https");
  EXPECT_EQ(full.username(), "User");
  EXPECT_EQ(full.password(), "Pa%20ss");
  EXPECT_EQ(full.host(), "example.com");
  EXPECT_EQ(full.port(), 8443);
  EXPECT_EQ(full.port_or_known_default(), 8443);
  EXPECT_EQ(full.path(), "/a/b%2Fc");
  EXPECT_EQ(full.query(), "x=1&y");
  EXPECT_EQ(full.fragment(), "frag");
  EXPECT_FALSE(full.cannot_be_a_base());
  EXPECT_TRUE(full.is_special());

  const auto plain = must_parse("https://example.com:443");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_known_default(), 443);
  EXPECT_EQ(plain.path(), "/");
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);
  EXPECT_EQ(plain.username(), "");
  EXPECT_EQ(plain.password(), "");

  // An empty query or fragment is not an absent one.
  const auto empty = must_parse("http://h/?#");
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");

  EXPECT_EQ(must_parse("http://[::1]/").host(), "[::1]");
  EXPECT_EQ(must_parse("sc://h/").port_or_known_default(), std::nullopt);
  EXPECT_EQ(must_parse("sc://").host(), "");

  const auto mail = must_parse("mailto:jane@example.com?subject=hi");
  EXPECT_TRUE(mail.cannot_be_a_base());
  EXPECT_FALSE(mail.is_special());
  EXPECT_EQ(mail.host(), std::nullopt);
  EXPECT_EQ(mail.path(), "jane@example.com");
  EXPECT_EQ(mail.query(), "subject=hi");

  const auto nohost = must_parse("sc:/a/b");
  EXPECT_FALSE(nohost.cannot_be_a_base());
  EXPECT_EQ(nohost.host(), std::nullopt);
  EXPECT_EQ(nohost.path(), "/a/b");
}

TEST(UrlParse, EqualityIsBySerialization) {
  EXPECT_EQ(must_parse("HTTPS://Example.com:443"), must_parse("https://example.com/"));
  EXPECT_EQ(must_parse("http://h/a/../b"), must_parse("http://h/b"));
  EXPECT_NE(must_parse("http://h/a"), must_parse("http://h/A"));
  EXPECT_NE(must_parse("http://h/?"), must_parse("http://h/"));
}

struct JoinCase {
  std::string_view reference, href;
};

TEST(UrlResolve, Rfc3986Examples) {
  const auto base = must_parse("http://a/b/c/d;p?q");
  const JoinCase cases[] = {
      // normal
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http://a/b/c/g"},  // same special scheme: still relative
      // beyond the RFC
      {"https:g", "https://g/"},
      {"\\\\x\\y", "http://x/y"},
      {"%2e%2E/g", "http://a/b/g"},
      {" \tg\n ", "http://a/b/c/g"},
  };
  for (const auto& c : cases) {
    const auto url = base.join(c.reference);
    ASSERT_TRUE(url) << c.reference << ": " << url.error().text();
    EXPECT_EQ(url->href(), c.href) << c.reference;
    EXPECT_EQ(Url::parse(c.reference, base)->href(), c.href);
  }
}

TEST(UrlResolve, BelowAnApiBaseEndingInSlash) {
  const auto base = must_parse("https://api.example.com/api/v1/?k=v#f");
  const JoinCase cases[] = {
      {"auth/login", "https://api.example.com/api/v1/auth/login"},
      {"auth/oauth/discord/redirect", "https://api.example.com/api/v1/auth/oauth/discord/redirect"},
      {"releases/live/latest", "https://api.example.com/api/v1/releases/live/latest"},
      {"releases/beta/test/latest", "https://api.example.com/api/v1/releases/beta/test/latest"},
      {"releases/./latest", "https://api.example.com/api/v1/releases/latest"},
      {"releases/../../x/latest", "https://api.example.com/api/x/latest"},
      {"releases/../../../../x/latest", "https://api.example.com/x/latest"},
      {"releases/a\\b/latest", "https://api.example.com/api/v1/releases/a/b/latest"},
      {"releases/l\ti\nv\re/latest", "https://api.example.com/api/v1/releases/live/latest"},
      {"releases/a?b/latest", "https://api.example.com/api/v1/releases/a?b/latest"},
      {"releases/a#b/latest", "https://api.example.com/api/v1/releases/a#b/latest"},
      {"releases/a b\"<>`{}\x01\xc3\xa9/latest",
       "https://api.example.com/api/v1/releases/a%20b%22%3C%3E%60%7B%7D%01%C3%A9/latest"},
      {"releases/50%/latest", "https://api.example.com/api/v1/releases/50%/latest"},
      {"releases/a%2Fb/latest", "https://api.example.com/api/v1/releases/a%2Fb/latest"},
  };
  for (const auto& c : cases) {
    const auto url = base.join(c.reference);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->href(), c.href) << c.reference;
  }
  EXPECT_EQ(base.join("auth/login")->path(), "/api/v1/auth/login");
  EXPECT_EQ(must_parse("https://api.example.com/api/v1").join("auth/login")->path(), "/api/auth/login");  // why the base ends in "/"
}

TEST(UrlResolve, ChunkAddressesBelowTheChunkBase) {
  const auto manifest = must_parse("https://cdn.example/live/1.4.0/manifest.json?token=a%2Fb");
  const std::string hash(64, '3');
  const std::string chunk_path = "33/" + hash;
  const JoinCase cases[] = {
      {"../chunks/", "https://cdn.example/live/chunks/"},
      {"/", "https://cdn.example/"},
      {"chunks/", "https://cdn.example/live/1.4.0/chunks/"},
      {"https://mirror.example:8443/c/", "https://mirror.example:8443/c/"},
      {"//mirror.example/c/", "https://mirror.example/c/"},
  };
  for (const auto& c : cases) {
    const auto folder = manifest.join(c.reference);
    ASSERT_TRUE(folder) << c.reference;
    EXPECT_EQ(folder->href(), c.href);
    const auto chunk = folder->join(chunk_path);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->href(), std::string(c.href) + chunk_path);
  }
}

TEST(UrlResolve, FailuresAgainstABase) {
  const auto opaque = must_parse("mailto:x/");
  EXPECT_EQ(opaque.join("3f/3f").error().text(), "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(opaque.join("/3f").error().text(), "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(opaque.join("#f")->href(), "mailto:x/#f");  // only a fragment can be added
  EXPECT_EQ(opaque.join("https://h/x")->href(), "https://h/x");

  const auto web = must_parse("https://cdn.example/a/");
  const ErrorCase cases[] = {
      {"//:1/", "empty host"},
      {"//h:99999/", "invalid port number"},
      {"//1.2.3.4.5/", "invalid IPv4 address"},
      {"//[::1/", "invalid IPv6 address"},
      {"//a b/", "invalid domain character"},
      {"//xn--/", "invalid international domain name"},
      {"file:x", "unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    const auto url = web.join(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error().text(), c.error) << c.input;
  }
}

TEST(UrlResolve, NonSpecialBases) {
  const auto base = must_parse("sc://h/a/b?q#f");
  const JoinCase cases[] = {
      {"../c", "sc://h/c"},
      {"?z", "sc://h/a/b?z"},
      {"#g", "sc://h/a/b?q#g"},
      {"//other/p", "sc://other/p"},
      {"/abs", "sc://h/abs"},
      {"\\x", "sc://h/a/\\x"},  // backslash is not a separator here
      {"sc:x", "sc:x"},
  };
  for (const auto& c : cases) {
    const auto url = base.join(c.reference);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->href(), c.href) << c.reference;
  }
  EXPECT_EQ(must_parse("sc:/a").join("..//b")->href(), "sc:/.//b");
  EXPECT_EQ(must_parse("sc:/.//b").join("c")->href(), "sc:/.//c");
}

TEST(UrlSetters, SetPathKeepsEscapesQueryAndFragment) {
  auto url = must_parse("https://cdn.example/live/1.4.0/manifest.json?token=a%2Fb&x=1#f");
  url.set_path(std::string(url.path()) + ".minisig");
  EXPECT_EQ(url.href(), "https://cdn.example/live/1.4.0/manifest.json.minisig?token=a%2Fb&x=1#f");

  auto escaped = must_parse("https://cdn.example/a%20b/m%2Fx.json");
  escaped.set_path(std::string(escaped.path()) + ".minisig");
  EXPECT_EQ(escaped.href(), "https://cdn.example/a%20b/m%2Fx.json.minisig");

  const JoinCase cases[] = {
      {"x/y", "http://h/x/y?q"},
      {"/a b?c#d", "http://h/a%20b%3Fc%23d?q"},
      {"\\a\\b", "http://h/a/b?q"},
      {"/a/../b/./c", "http://h/b/c?q"},
      {"/%2e%2e/x", "http://h/x?q"},
      {"", "http://h/?q"},
  };
  for (const auto& c : cases) {
    auto u = must_parse("http://h/old?q");
    u.set_path(c.reference);
    EXPECT_EQ(u.href(), c.href) << c.reference;
  }

  auto nonspecial = must_parse("sc://h/old");
  nonspecial.set_path("");
  EXPECT_EQ(nonspecial.href(), "sc://h");
  auto nohost = must_parse("sc:/old");
  nohost.set_path("");
  EXPECT_EQ(nohost.href(), "sc:/");
  nohost.set_path("//x");
  EXPECT_EQ(nohost.href(), "sc:/.//x");

  auto opaque = must_parse("mailto:x");
  opaque.set_path("/y");
  EXPECT_EQ(opaque.href(), "mailto:x");
}

TEST(UrlSetters, SetQuery) {
  auto url = must_parse("https://h/p?old#f");
  url.set_query("a=1&b=x y'");
  EXPECT_EQ(url.href(), "https://h/p?a=1&b=x%20y%27#f");
  url.set_query("?#z");
  EXPECT_EQ(url.query(), "%23z");
  url.set_query("?");
  EXPECT_EQ(url.href(), "https://h/p?#f");
  url.set_query("");
  EXPECT_EQ(url.href(), "https://h/p#f");
  EXPECT_EQ(url.query(), std::nullopt);

  auto opaque = must_parse("sc:a b?x");
  opaque.set_query("");
  EXPECT_EQ(opaque.href(), "sc:a b");
  EXPECT_EQ(must_parse(opaque.href()), opaque);
}

TEST(UrlSetters, SetHost) {
  auto url = must_parse("https://u@old.example:8443/p?q");
  ASSERT_TRUE(url.set_host("B\xc3\x9c" "CHER.example"));
  EXPECT_EQ(url.href(), "https://u@xn--bcher-kva.example:8443/p?q");
  ASSERT_TRUE(url.set_host("[::1]/ignored"));
  EXPECT_EQ(url.href(), "https://u@[::1]:8443/p?q");

  const ErrorCase cases[] = {
      {"", "empty host"},
      {"a b", "invalid domain character"},
      {"h:80", "invalid domain character"},
      {"1.2.3.4.5", "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    const auto result = url.set_host(c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().text(), c.error) << c.input;
    EXPECT_EQ(url.href(), "https://u@[::1]:8443/p?q") << "unchanged after " << c.input;
  }

  auto opaque = must_parse("mailto:x");
  EXPECT_EQ(opaque.set_host("example.com").error().text(), "a cannot-be-a-base URL doesn't have a host to set");
  EXPECT_EQ(opaque.href(), "mailto:x");

  auto nohost = must_parse("sc:/p");
  ASSERT_TRUE(nohost.set_host("H"));
  EXPECT_EQ(nohost.href(), "sc://H/p");
}

TEST(FormUrlencoded, EncodesEverythingButAlphanumericsAndFourMarks) {
  EXPECT_EQ(form_urlencode({{"name", "jane doe"}, {"expr", "a+b=c&d/\xc3\xa9~*-._"}}),
            "name=jane+doe&expr=a%2Bb%3Dc%26d%2F%C3%A9%7E*-._");
  EXPECT_EQ(form_urlencode({{"return_to", "http://127.0.0.1:5555/callback"}}),
            "return_to=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback");
  EXPECT_EQ(form_urlencode({{"", ""}, {"a b", "!'()%"}}), "=&a+b=%21%27%28%29%25");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(FormUrlencoded, Decodes) {
  const std::vector<FormPair> expected = {
      {"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"e", "x y z+"}, {"f", "\xef\xbf\xbd"}, {"g", "%zz="}, {"\xc3\xa9", "+"},
  };
  EXPECT_EQ(form_urldecode("a=1&&b=&c&=d&e=x+y%20z%2B&f=%ff&g=%zz=&%C3%A9=%2B&"), expected);
  EXPECT_EQ(form_urldecode(""), std::vector<FormPair>{});
  EXPECT_EQ(form_urldecode("&&"), std::vector<FormPair>{});
}

TEST(FormUrlencoded, RoundTripsThroughAUrlQuery) {
  const std::vector<FormPair> pairs = {
      {"client", "launcher"},
      {"return_to", "http://127.0.0.1:49152/callback?x=1&y=2"},
      {"state", "a+b=c&d e"},
      {"n\xc3\xa4me", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"empty", ""},
  };
  auto url = must_parse("https://api.example.com/api/v1/").join("auth/oauth/steam/redirect").value();
  url.set_query(form_urlencode(pairs));
  const auto reparsed = must_parse(url.href());
  EXPECT_EQ(reparsed.path(), "/api/v1/auth/oauth/steam/redirect");
  EXPECT_EQ(form_urldecode(reparsed.query().value()), pairs);
}

}  // namespace
}  // namespace zb::common
