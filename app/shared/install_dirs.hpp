#pragma once
// Where the game goes and which folders the launcher still looks after.
// Folders are compared as paths, component by component, without looking at
// the disk: runs of "/" count as one, a trailing "/" and inner "." components
// are ignored, ".." stays a name, names compare byte for byte.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/settings.hpp"
#include "common/result.hpp"

namespace zb::app {

inline constexpr std::string_view kProductWord = "Zembrithal";
inline constexpr std::string_view kWriteTestName = ".zb-write-test";

// The spelling of a path that same_folder compares: "/" for a rooted path,
// "." for a relative one that starts with a "." of its own, then the names
// joined by single "/". A path already in that form is its own key.
std::string folder_key(std::string_view path);

// Whether the keys are equal.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// install_dir, then every previous folder in order.
std::vector<std::string> all_install_dirs(const Settings& settings);

// `new_dir` becomes install_dir; the old one joins the previous folders when
// it differs, holds an installation and is not listed yet; entries equal to
// the new one leave the list.
void set_install_dir(Settings& settings, std::filesystem::path new_dir);

// Removes every previous folder equal to one of `folders`; true when the
// list changed. install_dir is never touched. The work grows with the sum of
// the two lengths, not with their product.
bool forget_install_dirs(Settings& settings, const std::vector<std::string>& folders);

// The folder the game goes to when the player picked `picked`: `picked`
// itself when its last name is the product word, when it holds a
// `.zb-patch` entry of any kind (links followed), when it cannot be listed
// or is empty; else picked/Zembrithal. Looks at the disk, creates nothing,
// never fails.
std::filesystem::path resolve_install_dir(const std::filesystem::path& picked);

// Creates the folder with its parents, then a fresh probe file in it (a
// left-over entry of that name is removed first, never followed), then
// removes it. The error is the player's message: "The launcher can't write
// to {}. ..." for a permission error (EACCES, EPERM, EROFS), else "Can't
// install to {}: {}" with the system's text; the folder shown with every
// byte that is not UTF-8 as U+FFFD. Folders made stay when a later step fails.
zb::Result<void, std::string> check_writable(const std::filesystem::path& folder);

// "Zembrithal" in any ASCII letter case, nothing else.
bool is_product_folder_name(std::string_view name);

// The running executable's folder when the uninstaller lies beside it as a
// regular file, links followed (a launcher set up by its installer); none
// otherwise, also when the executable cannot be found.
std::optional<std::filesystem::path> installed_launcher_dir();

}  // namespace zb::app
