#include "common/ca_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace zb::common {

std::optional<CaStore> CaStore::load(const std::optional<std::string>& file, const std::optional<std::string>& dir) {
  CaStore store(X509_STORE_new());
  if (!store.store_) return std::nullopt;
  // What libcurl does with each before every handshake.
  if (file && X509_STORE_load_file(store.store_.get(), file->c_str()) != 1) return std::nullopt;
  if (dir && X509_STORE_load_path(store.store_.get(), dir->c_str()) != 1) return std::nullopt;
  if (X509_STORE_set_flags(store.store_.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return std::nullopt;
  }
  return store;
}

void CaStore::install(ssl_ctx_st* ctx) const {
  // SSL_CTX_set_cert_store takes over a reference; the one added here.
  static_cast<void>(X509_STORE_up_ref(store_.get()));
  SSL_CTX_set_cert_store(ctx, store_.get());
}

void CaStore::Free::operator()(x509_store_st* store) const { X509_STORE_free(store); }

}  // namespace zb::common
