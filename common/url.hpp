#pragma once
// URLs as the WHATWG URL Standard parses, resolves and serializes them.
// Guarantees: a Url always holds an absolute URL in its normalised form
// (scheme and ASCII hosts lower-cased, default port dropped, dot segments
// removed, characters percent-encoded as the standard says), and href()
// parses back to the same href(). The special schemes http, https, ws, wss
// and ftp follow the standard's special rules; other schemes get hierarchical
// or opaque ("cannot-be-a-base") paths and opaque hosts. "file" URLs are
// refused. Validation errors that the standard lets pass are not reported.
// Input is UTF-8; invalid sequences are read as U+FFFD.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zb::common {

class UrlError {
 public:
  enum class Kind {
    EmptyHost,
    InvalidInternationalDomainName,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
    UnsupportedScheme,
  };

  constexpr explicit UrlError(Kind kind) : kind_(kind) {}
  constexpr Kind kind() const { return kind_; }
  // The description that reaches messages, such as "invalid port number".
  std::string_view text() const;
  friend constexpr bool operator==(UrlError, UrlError) = default;

 private:
  Kind kind_;
};

class Url {
 public:
  // An absolute URL; leading and trailing C0 controls and spaces are dropped
  // and tabs and line breaks removed before parsing.
  static zb::Result<Url, UrlError> parse(std::string_view input);
  // An absolute URL or a reference resolved against `base`.
  static zb::Result<Url, UrlError> parse(std::string_view input, const Url& base);
  // Same as parse(reference, *this).
  zb::Result<Url, UrlError> join(std::string_view reference) const;

  // The serialization.
  const std::string& href() const { return href_; }
  std::string_view scheme() const { return scheme_; }
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The serialized host (IPv6 in brackets); none when the URL has no host,
  // which is never the case for the special schemes.
  std::optional<std::string_view> host() const;
  // The port written in the URL; none when absent or equal to the default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialized path: "/a/b" or, for a cannot-be-a-base URL, its opaque text.
  std::string_view path() const { return path_; }
  // Without the leading "?" and "#".
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool cannot_be_a_base() const { return opaque_path_; }
  bool is_special() const;

  // The standard's pathname setter: the text is parsed as a path, so "?" and
  // "#" become part of it (as %3F and %23) and existing percent-escapes stay
  // as they are. No effect on a cannot-be-a-base URL.
  void set_path(std::string_view path);
  // The standard's search setter: an empty text removes the query, one
  // leading "?" is dropped, the rest is percent-encoded as a query.
  void set_query(std::string_view query);
  // The standard's hostname setter; on failure the URL is unchanged.
  zb::Result<void, UrlError> set_host(std::string_view host);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  struct Parser;
  Url() = default;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // "" or "/seg/seg" unless opaque
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

using FormPair = std::pair<std::string, std::string>;

// application/x-www-form-urlencoded: "a=1&b=x+y". Space becomes "+"; every
// byte but ASCII letters, digits and "*-._" is percent-encoded.
std::string form_urlencode(const std::vector<FormPair>& pairs);

// Splits at "&" (empty pieces skipped) and at the first "=" (none: empty
// value), turns "+" into space and decodes percent-escapes; invalid UTF-8
// becomes U+FFFD.
std::vector<FormPair> form_urldecode(std::string_view text);

}  // namespace zb::common
