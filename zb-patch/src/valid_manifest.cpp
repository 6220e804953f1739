/*
 * Both factories run validate_manifest before constructing, so a rejected manifest yields its
 * error and no ValidManifest.
 */
#include "zb-patch/valid_manifest.hpp"

#include <utility>

#include "zb-patch/rules.hpp"

namespace zb::patch {

zb::Result<ValidManifest, PatchError> ValidManifest::validated(std::shared_ptr<const Manifest> manifest) {
  // Dereferenced without a check, so the caller must pass a non-null pointer.
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid.error()));
  return ValidManifest(std::move(manifest));
}

zb::Result<ValidManifest, PatchError> ValidManifest::validated(Manifest manifest) {
  if (auto valid = validate_manifest(manifest); !valid) return std::unexpected(std::move(valid.error()));
  // Moving has to wait until validation has read the manifest; the result then owns it as shared
  // const data.
  return ValidManifest(std::make_shared<const Manifest>(std::move(manifest)));
}

}  // namespace zb::patch
