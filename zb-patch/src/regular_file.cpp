/*
 * Opens files through common::open_regular_file_at and turns its error codes into IoError,
 * building and recognising the non-regular-file error from one shared definition.
 */
#include "regular_file.hpp"

#include <cerrno>
#include <string>

#include "common/result.hpp"

namespace zb::patch {

namespace {

constexpr std::string_view kNotARegularFile = "not a regular file";

}  // namespace

IoError not_a_regular_file() { return IoError::custom(IoErrorKind::InvalidInput, std::string(kNotARegularFile)); }

bool is_no_file(const IoError& error) { return error.code() == ELOOP || error == not_a_regular_file(); }

zb::Result<RegularFile, IoError> open_regular_at(int dir, const char* name, common::FinalLink links) {
  auto file = common::open_regular_file_at(dir, name, links);
  if (!file) {
    // Checked before from_errno, so that this code becomes the very value is_no_file() compares
    // with.
    if (file.error() == common::kNotRegularFile) return std::unexpected(not_a_regular_file());
    return std::unexpected(IoError::from_errno(file.error()));
  }
  return std::move(*file);
}

}  // namespace zb::patch
