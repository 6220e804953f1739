#include "tests/support/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zb::testing
