// The compiled-in addresses and keys. This one file is built twice: with the
// production values for zembrithal-launcher (and the tests), and with the
// local test service's for zembrithal-launcher-local; everything else is
// shared.
#include "app/config.hpp"

namespace zb::app {

std::string devlog_feed_url() { return ZB_DEVLOG_FEED_URL; }
std::string launcher_update_url() { return ZB_UPDATE_URL; }
std::string launcher_update_pubkey() { return ZB_UPDATE_PUBKEY; }
std::string manifest_pubkey() { return ZB_MANIFEST_PUBKEY; }

}  // namespace zb::app
