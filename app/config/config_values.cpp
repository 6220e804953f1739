// The compiled-in addresses and keys. This one file is built twice: with the
// production values for zembrithal-launcher (and the tests), and with the
// local test service's for zembrithal-launcher-local; everything else is
// shared.
#include "app/config/config.hpp"

#ifdef ZB_SITE_PORT_VARIABLE
#include <charconv>
#include <cstdlib>
#include <string_view>
#endif

namespace zb::app {

#ifdef ZB_SITE_PORT_VARIABLE
namespace {

// The local test service takes a free site port for each run and hands it
// on in the environment; anything but a port number there leaves the
// build's port.
std::string local_site() {
  unsigned port = ZB_SITE_DEFAULT_PORT;
  if (const char* text = std::getenv(ZB_SITE_PORT_VARIABLE)) {
    const std::string_view given(text);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), value);
    if (!given.empty() && given.front() != '+' && ec == std::errc() && end == given.data() + given.size() &&
        value >= 1 && value <= 65535) {
      port = value;
    }
  }
  return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace

std::string devlog_feed_url() { return local_site() + "/en/devlog.rss"; }
std::string launcher_update_url() { return local_site() + "/launcher/latest.json"; }
#else
std::string devlog_feed_url() { return ZB_DEVLOG_FEED_URL; }
std::string launcher_update_url() { return ZB_UPDATE_URL; }
#endif
std::string launcher_update_pubkey() { return ZB_UPDATE_PUBKEY; }
std::string manifest_pubkey() { return ZB_MANIFEST_PUBKEY; }

}  // namespace zb::app
