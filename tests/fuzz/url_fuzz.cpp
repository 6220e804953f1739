// Whatever parses, alone or against a base, must parse again from its href()
// to the same href(); form decoding must survive encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace {

using zb::common::Url;

// Compares the text of both URLs and aborts on a difference, which the fuzzer reports as a crash.
void check_stable(const Url& url) {
  const auto again = Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
}

const Url& fixed_base() {
  static const Url base = Url::parse("https://user:pw@cdn.example:8443/live/1.4.0/manifest.json?t=a%2Fb#f").value();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = Url::parse(input)) {
    check_stable(*url);
    if (auto child = url->join("a/../b?c#d")) check_stable(*child);
    url->set_path(std::string(url->path()) + ".minisig");
    check_stable(*url);
  }
  if (auto joined = fixed_base().join(input)) {
    check_stable(*joined);
    if (joined->is_special() && !joined->host()) std::abort();
  }
  {
    // A copy, because fixed_base is shared by all runs. The setters build on each other, so the
    // query is set on a URL that already has the fuzzed path.
    auto url = fixed_base();
    url.set_path(input);
    check_stable(url);
    url.set_query(input);
    check_stable(url);
    if (url.set_host(input)) check_stable(url);
  }

  // Starts from decoded pairs, since different texts can decode alike: "+" and "%20" both give a
  // space, so the raw input need not come back.
  const auto pairs = zb::common::form_urldecode(input);
  if (zb::common::form_urldecode(zb::common::form_urlencode(pairs)) != pairs) std::abort();
  return 0;
}
