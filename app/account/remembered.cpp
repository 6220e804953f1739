#include "app/account/remembered.hpp"

#include <utility>

#include "platform/credential_store.hpp"

namespace zb::app {

std::optional<Remembered> load_remembered(std::string_view service) {
  // An entry that cannot be read or decoded stays in the store: only a
  // sign-out or a refused refresh removes it.
  auto secret = platform::read_credential(service, kRememberedUser);
  if (!secret || !*secret) return std::nullopt;
  auto remembered = deserialize_remembered(**secret);
  if (!remembered) return std::nullopt;
  return std::move(*remembered);
}

void forget_remembered(std::string_view service) {
  // Best effort: the callers sign out or go on either way.
  (void)platform::delete_credential(service, kRememberedUser);
}

}  // namespace zb::app
