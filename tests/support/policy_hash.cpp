/*
 * Hashes the text's exact bytes with SHA-256 and wraps the base64 of the 32-byte digest in the
 * quoted source form, so one changed space gives another source.
 */
#include "tests/support/policy_hash.hpp"

#include <glib.h>

namespace zb::testing {

std::string sha256_source(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize size = sizeof digest;
  g_checksum_get_digest(sum, digest, &size);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, size);
  std::string source = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return source;
}

}  // namespace zb::testing
