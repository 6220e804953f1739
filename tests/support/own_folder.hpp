#pragma once
// For test programs that place files beside the running program (where the
// launcher looks for its uninstaller): the program runs again from a hard
// link of itself in a fresh folder of its own, so that no other program of
// the build tree, nor a second run of this one, shares that folder.
//
//   int main(int argc, char** argv) {
//     if (const auto code = zb::testing::rerun_from_own_folder(argc, argv)) return *code;
//     ...  // the copy: InitGoogleTest and RUN_ALL_TESTS
//   }
#include <optional>

namespace zb::testing {

// In the starting process: runs the copy, removes its folder, and gives the
// copy's exit code (128 + the signal that ended it). In the copy: none.
std::optional<int> rerun_from_own_folder(int argc, char** argv);

}  // namespace zb::testing
