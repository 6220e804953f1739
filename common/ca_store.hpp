#pragma once
// The certificates an HTTP client trusts, read once and shared by all of its
// TLS connections: reading a system bundle of some hundred certificates
// costs tens of milliseconds, which libcurl pays again for every connection
// it opens.
// Guarantees: a connection given the store trusts what libcurl trusts when
// given the same file and folder (the file read whole, the folder looked up
// by subject hash as connections need it; an intermediate certificate of
// either is a trust anchor, and the trusted ones come first when a chain is
// built). A file or folder that cannot be loaded gives no store: the caller
// then leaves both to libcurl, which fails the transfer in its own words.
// Any number of connections may share one store at once. Not guaranteed: a
// file changed after it was read is seen anew; the store holds what it read.
#include <memory>
#include <optional>
#include <string>

// OpenSSL's types, named here without its headers.
struct x509_store_st;
struct ssl_ctx_st;

namespace zb::common {

class CaStore {
 public:
  // The file and folder as libcurl takes them; none: not consulted.
  static std::optional<CaStore> load(const std::optional<std::string>& file, const std::optional<std::string>& dir);

  // Makes the connection of `ctx` verify its peer against this store, in
  // place of whatever store it had. The store must outlive the connection's
  // set-up; the connection keeps a reference of its own.
  void install(ssl_ctx_st* ctx) const;

 private:
  struct Free {
    void operator()(x509_store_st* store) const;
  };
  explicit CaStore(x509_store_st* store) : store_(store) {}

  std::unique_ptr<x509_store_st, Free> store_;
};

}  // namespace zb::common
