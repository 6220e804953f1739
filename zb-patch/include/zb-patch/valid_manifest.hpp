#pragma once
// A manifest known to pass validate_manifest, shared read-only. Only
// `validated` (and the readers that validate a manifest where it enters the
// engine) make one, so whoever holds one need not check it again.
#include <expected>
#include <memory>

#include "common/result.hpp"
#include "zb-patch/error.hpp"
#include "zb-patch/manifest.hpp"

namespace zb::patch {

class ValidManifest {
 public:
  // The manifest once validate_manifest accepts it; its error otherwise.
  // REQUIRES: `manifest` is not null.
  static zb::Result<ValidManifest, PatchError> validated(std::shared_ptr<const Manifest> manifest);
  static zb::Result<ValidManifest, PatchError> validated(Manifest manifest);

  const Manifest& operator*() const noexcept { return *manifest_; }
  const Manifest* operator->() const noexcept { return manifest_.get(); }
  const std::shared_ptr<const Manifest>& shared() const noexcept { return manifest_; }

 private:
  explicit ValidManifest(std::shared_ptr<const Manifest> manifest) : manifest_(std::move(manifest)) {}

  std::shared_ptr<const Manifest> manifest_;  // never null
};

}  // namespace zb::patch
