#pragma once
// Turns one PNG image into RGBA pixels of a given size: the window icon is
// held as plain pixels, scaled when the image has another size. Refuses
// anything that does not decode as a PNG; never reads a file.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/shell.hpp"

namespace zb::platform {

// REQUIRES: width and height above 0. None when `png` is no readable PNG.
std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png, int width, int height);

}  // namespace zb::platform
