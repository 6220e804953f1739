// Arbitrary bytes as a signature file, as every key form, and verified against
// a fixed key and message: decoding and verification must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/minisign.hpp"
#include "common/result.hpp"

namespace {

using namespace zb::common;

// Made by the real tool over kMessage; the seeds in the corpus use this key.
constexpr std::string_view kKeyLine = "RWRarBj6UfzKcnz6zcgV/tDByuMgNN+/zG8jQdQDPznmStSIJ1TQsVZz";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURarBj6UfzKcsDZRR3mSaHZ8G8N63H7eyizPlQE4N1mSf5XbOXooCtg9oAzAwSU0kJhy3MBso4u6kcXBpw4nqPBAlWe64QzLQI=\n"
    "trusted comment: fuzz comment\n"
    "zNmMJWGQXGxLDyi3CFZsqHR9ZXRwUyDKlp6Ow3nhBzYbChp/Kb6l3/pqIU+0UX3Q+Na0oaCd1WYER0JwXfkFDw==\n";
constexpr std::string_view kMessage = "fuzz message";

void try_key(const zb::Result<MinisignPublicKey, MinisignError>& key,
             const MinisignSignature& fixed) {
  if (!key) {
    (void)error_text(key.error());
    return;
  }
  (void)verify(*key, fixed, kMessage);
  (void)verify(*key, fixed, kMessage, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MinisignPublicKey fixed_key = *decode_public_key(kKeyLine);
  static const MinisignSignature fixed_signature = *decode_signature(kSignature);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto sig = decode_signature(text)) {
    for (bool legacy : {false, true}) {
      if (auto ok = verify(fixed_key, *sig, kMessage, legacy))
        (void)ok->size();
      else
        (void)error_text(ok.error());
      (void)verify(fixed_key, *sig, text, legacy);
    }
  } else {
    (void)error_text(sig.error());
  }
  try_key(decode_public_key(text), fixed_signature);
  try_key(decode_public_key_file(text), fixed_signature);
  try_key(decode_encoded_public_key_file(text), fixed_signature);
  return 0;
}
