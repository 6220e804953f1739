// What the page receives for an engine error of a patch run, and for the end
// of a game.
#include <gtest/gtest.h>

#include "app/game/patch_command.hpp"
#include "app/game/play.hpp"

namespace zb::app {
namespace {

using patch::IoError;
using patch::PatchError;

// The whole JSON text is compared, so a change of wording, punctuation or field order fails a row.
// Unverified, busy and cancelled errors have codes of their own; io, http, manifest and integrity
// errors share patch_failed and differ only in their message.
TEST(PatchErrorToApiError, EachVariantHasItsCodeAndText) {
  struct Row {
    PatchError error;
    const char* json;
  };
  // An io error joins its context and the system's text with a colon: errno 13 becomes "Permission
  // denied (os error 13)" after the path.
  const Row rows[] = {
      {PatchError::unverified("the signature does not match the launcher's key"),
       R"x({"code":"update_unverified","message":"The update could not be verified, so nothing was installed. )x"
       R"x(Try again later; if it keeps happening, tell us on Discord. (the signature does not match the launcher's key)"})x"},
      {PatchError::busy(), R"x({"code":"busy","message":"another update of this install directory is running"})x"},
      {PatchError::cancelled(), R"x({"code":"cancelled","message":"cancelled"})x"},
      {PatchError::io("removing (is the game still running?) /g/game.bin", IoError::from_errno(13)),
       R"x({"code":"patch_failed","message":"removing (is the game still running?) /g/game.bin: )x"
       R"x(Permission denied (os error 13)"})x"},
      {PatchError::http("https://x/m.json: HTTP 500 Internal Server Error"),
       R"x({"code":"patch_failed","message":"download failed: https://x/m.json: HTTP 500 Internal Server Error"})x"},
      {PatchError::manifest("trailing characters at line 1 column 3"),
       R"x({"code":"patch_failed","message":"invalid manifest: trailing characters at line 1 column 3"})x"},
      {PatchError::integrity("chunk ab does not match"),
       R"x({"code":"patch_failed","message":"integrity check failed: chunk ab does not match"})x"},
  };
  for (const Row& row : rows) {
    const ApiError mapped = patch_error_to_api_error(row.error);
    EXPECT_EQ(serialize_api_error(mapped), row.json) << row.error.debug();
    // The status stays empty even for the http row, whose message quotes an HTTP 500: that answer
    // came from a download.
    EXPECT_FALSE(mapped.status) << "no HTTP status of the account service";
  }
}

// The code is matched exactly and not as a range, so 76 asks for no update.
TEST(GameExitJson, OnlyExitCode75AsksForAnUpdate) {
  EXPECT_EQ(game_exit_json(0), R"x({"code":0,"update_required":false})x");
  EXPECT_EQ(game_exit_json(75), R"x({"code":75,"update_required":true})x");
  EXPECT_EQ(game_exit_json(76), R"x({"code":76,"update_required":false})x");
  // Negative codes keep their sign and all their digits.
  EXPECT_EQ(game_exit_json(-1073741819), R"x({"code":-1073741819,"update_required":false})x");
  // Without an exit code the page gets a JSON null, which is distinct from a clean exit with 0.
  EXPECT_EQ(game_exit_json(std::nullopt), R"x({"code":null,"update_required":false})x");
}

}  // namespace
}  // namespace zb::app
