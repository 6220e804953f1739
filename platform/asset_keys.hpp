#pragma once
// The key form of a request for a page file under the shell's origin, and
// the keys tried for it in order, and the lookup the shell serves with.
//
// Guarantees: a key starts with one "/" and has "/" between its names; empty
// names and "." are dropped, every other name is kept as it stands. Not
// guaranteed: that decoded escapes are valid UTF-8 (keys are compared byte
// for byte).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::platform {

// The start page's key, and the last fallback of every request.
inline constexpr std::string_view kIndexAssetKey = "/index.html";

// One trailing "/" removed, percent escapes decoded, an empty path read as
// "index.html", the rest split at "/" and "\" and joined with "/" behind one
// "/": "" and "/" give "/index.html".
std::string asset_key(std::string_view request_path);

// The keys to try, in order: the key, the key with ".html", the key followed
// by "/index.html", then "/index.html".
std::vector<std::string> asset_key_candidates(std::string_view request_path);

using AssetLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The bytes of the first candidate `lookup` knows, its key in `found_key`;
// none (and `found_key` untouched) when it knows none of them.
std::optional<std::string> find_asset(std::string_view request_path, const AssetLookup& lookup,
                                      std::string* found_key = nullptr);

}  // namespace zb::platform
