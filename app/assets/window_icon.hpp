#pragma once
// The window's icon, taken from the icon group built into the launcher (the
// same images as icons/icon.ico). Only PNG images of the group are used; an
// empty, damaged or colourless group gives no icon, and the window then
// opens with the desktop's default one.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/shell.hpp"

namespace zb::app {

// The size asked for when the desktop names none: the standard icon size.
inline constexpr int kStandardIconSize = 32;

// The icon group (.ico bytes) compiled into the program; empty when the
// build had none.
std::span<const std::uint8_t> embedded_icon_group();

// The image of `group` that fits width x height best (the same size, else
// the smallest larger one, else the largest), scaled to that size as RGBA
// pixels. A width or height below 1 counts as kStandardIconSize.
std::optional<platform::RgbaImage> icon_from_group(std::span<const std::uint8_t> group, int width, int height);

// icon_from_group of the embedded group.
std::optional<platform::RgbaImage> window_icon(int width = kStandardIconSize, int height = kStandardIconSize);

}  // namespace zb::app
