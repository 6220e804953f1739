// The window icon taken from the built-in icon group: the size chosen, the
// pixels it gives, and the groups it refuses.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/assets/window_icon.hpp"

namespace zb::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  int r, g, b, a;
};

Rgba pixel(const platform::RgbaImage& image, int x, int y) {
  const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// A square PNG of one colour, written by gdk-pixbuf.
Bytes solid_png(int size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, (static_cast<guint32>(r) << 24) | (static_cast<guint32>(g) << 16) |
                              (static_cast<guint32>(b) << 8) | 0xffu);
  gchar* data = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &data, &length, "png", nullptr, nullptr));
  Bytes out(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + length);
  g_free(data);
  g_object_unref(pixbuf);
  return out;
}

struct Image {
  int side;  // 256 is written as 0
  std::uint16_t bits;
  Bytes data;
};

// An .ico file: directory, entries, then the image data in order.
Bytes ico(const std::vector<Image>& images, std::uint16_t type = 1) {
  Bytes out = {0, 0, static_cast<std::uint8_t>(type), 0, static_cast<std::uint8_t>(images.size()), 0};
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const Image& image : images) {
    const auto side = static_cast<std::uint8_t>(image.side == 256 ? 0 : image.side);
    out.insert(out.end(), {side, side, 0, 0, 1, 0, static_cast<std::uint8_t>(image.bits), 0});
    put32(static_cast<std::uint32_t>(image.data.size()));
    put32(offset);
    offset += static_cast<std::uint32_t>(image.data.size());
  }
  for (const Image& image : images) out.insert(out.end(), image.data.begin(), image.data.end());
  return out;
}

// Gold (#d4a24c), also where a small size blends it with the tile.
bool is_gold(Rgba p) { return p.a == 255 && p.r - p.b > 0x40 && p.g - p.b > 0x20; }
// The tile (#12141c).
bool is_tile(Rgba p) { return p.a == 255 && p.r < 0x30 && p.g < 0x30 && p.b < 0x38; }

TEST(WindowIcon, BuiltInGroupGivesTheDrawingAtEverySize) {
  struct Case {
    int width, height;  // asked
    int want_width, want_height;
  };
  const Case cases[] = {
      {16, 16, 16, 16}, {24, 24, 24, 24}, {32, 32, 32, 32}, {48, 48, 48, 48}, {64, 64, 64, 64},
      {256, 256, 256, 256},
      {0, 0, 32, 32},    // the desktop names no size
      {-4, 48, 32, 48},  // each side on its own
      {40, 40, 40, 40},  // scaled down from 48
      {512, 512, 512, 512},  // scaled up from the largest
  };
  ASSERT_FALSE(embedded_icon_group().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto icon = window_icon(c.width, c.height);
    ASSERT_TRUE(icon.has_value());
    ASSERT_EQ(icon->width, c.want_width);
    ASSERT_EQ(icon->height, c.want_height);
    ASSERT_EQ(icon->pixels.size(), static_cast<std::size_t>(c.want_width) * static_cast<std::size_t>(c.want_height) * 4);
    const int w = c.want_width, h = c.want_height;
    // Transparent margin and rounded corners, a gold hub, the dark tile
    // between the hub and the ring.
    for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) EXPECT_LT(pixel(*icon, x, y).a, 40);
    EXPECT_TRUE(is_gold(pixel(*icon, w / 2, h / 2)));
    if (w >= 32) {
      EXPECT_TRUE(is_tile(pixel(*icon, w * 140 / 256, h * 84 / 256)));
    }
  }
}

TEST(WindowIcon, DefaultIsTheStandardSize) {
  const auto icon = window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, kStandardIconSize);
  EXPECT_EQ(icon->height, kStandardIconSize);
}

TEST(WindowIcon, ChoosesTheSameSizeElseTheNextLargerElseTheLargest) {
  // Each image a colour of its own, so the pixels tell which one was used.
  const Bytes group = ico({{16, 32, solid_png(16, 255, 0, 0)},
                           {48, 32, solid_png(48, 0, 0, 255)},
                           {32, 32, solid_png(32, 0, 255, 0)}});
  struct Case {
    int size;
    Rgba want;
  };
  const Case cases[] = {
      {16, {255, 0, 0, 255}}, {32, {0, 255, 0, 255}}, {48, {0, 0, 255, 255}},
      {8, {255, 0, 0, 255}},   // smallest larger
      {20, {0, 255, 0, 255}},  // 32, not 48
      {40, {0, 0, 255, 255}},
      {96, {0, 0, 255, 255}},  // none larger: the largest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto icon = icon_from_group(group, c.size, c.size);
    ASSERT_TRUE(icon.has_value());
    ASSERT_EQ(icon->width, c.size);
    const Rgba p = pixel(*icon, c.size / 2, c.size / 2);
    EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), std::vector<int>({c.want.r, c.want.g, c.want.b, c.want.a}));
  }
}

TEST(WindowIcon, SkipsImagesWithoutFullColour) {
  // A bitmap entry and a palette entry of the asked size lose to a PNG of another size.
  const Bytes bitmap(40 + 32 * 32 * 4, 0x28);
  const Bytes group = ico({{32, 32, bitmap}, {32, 8, solid_png(32, 255, 0, 0)}, {64, 32, solid_png(64, 0, 0, 255)}});
  const auto icon = icon_from_group(group, 32, 32);
  ASSERT_TRUE(icon.has_value());
  const Rgba p = pixel(*icon, 16, 16);
  EXPECT_EQ(std::vector<int>({p.r, p.g, p.b}), std::vector<int>({0, 0, 255}));
}

TEST(WindowIcon, RefusesGroupsThatGiveNoImage) {
  const Bytes png = solid_png(32, 0, 255, 0);
  Bytes truncated = ico({{32, 32, png}});
  truncated.resize(truncated.size() - 1);
  Bytes short_directory = ico({{32, 32, png}});
  short_directory.resize(6 + 10);
  Bytes offset_past_end = ico({{32, 32, png}});
  offset_past_end[18] = 0xff;
  offset_past_end[19] = 0xff;
  Bytes broken_png = png;
  std::memset(broken_png.data() + 16, 0xee, broken_png.size() - 16);

  struct Case {
    const char* name;
    Bytes group;
  };
  const Case cases[] = {
      {"empty", {}},
      {"directory only", ico({})},
      {"a cursor file", ico({{32, 32, png}}, 2)},
      {"image cut short", truncated},
      {"entries cut short", short_directory},
      {"image beyond the file", offset_past_end},
      {"monochrome only", ico({{32, 1, png}})},
      {"bitmap only", ico({{32, 32, Bytes(40 + 32 * 32 * 4, 0x28)}})},
      {"damaged PNG", ico({{32, 32, broken_png}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(icon_from_group(c.group, 32, 32).has_value());
  }
}

}  // namespace
}  // namespace zb::app
