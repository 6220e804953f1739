#include "tests/support/paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zb::testing {

std::filesystem::path source_dir() { return ZB_SOURCE_DIR; }
std::filesystem::path binary_dir() { return ZB_BINARY_DIR; }

std::filesystem::path make_temp_dir(const char* prefix) {
  auto base = binary_dir() / "tmp";
  std::filesystem::create_directories(base);
  std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

}  // namespace zb::testing
