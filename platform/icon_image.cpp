/*
 * Decodes a PNG held in memory into tightly packed 8-bit RGBA of the requested size. The decoded
 * image is checked, given an alpha channel and scaled as needed, in that order, so the final copy
 * can count on four bytes per pixel. GLib objects and errors sit in owning pointers, and a failed
 * step gives an empty result without the error text.
 */
#include "platform/icon_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>

namespace zb::platform {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, ObjectUnref>;
using Loader = std::unique_ptr<GdkPixbufLoader, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

Pixbuf load_png(std::span<const std::uint8_t> png) {
  GError* raw = nullptr;
  Loader loader(gdk_pixbuf_loader_new_with_type("png", &raw));
  Error error(raw);
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw);
  error.reset(raw);
  // `error` owns the old value now, and GLib wants a null error slot for the next call.
  raw = nullptr;
  // Always closed, so that a refused image leaves no half-open loader.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr);
  error.reset(raw);
  if (!written || !closed) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return nullptr;
  // The loader owns the pixbuf it returns; the extra reference keeps the image alive once the
  // loader is freed.
  return Pixbuf(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png, int width, int height) {
  if (width <= 0 || height <= 0 || png.empty()) return std::nullopt;
  Pixbuf image = load_png(png);
  if (!image || gdk_pixbuf_get_colorspace(image.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(image.get()) != 8) {
    return std::nullopt;
  }
  if (!gdk_pixbuf_get_has_alpha(image.get())) {
    // FALSE means no colour is made transparent; the added alpha is fully opaque.
    image.reset(gdk_pixbuf_add_alpha(image.get(), FALSE, 0, 0, 0));
    if (!image) return std::nullopt;
  }
  if (gdk_pixbuf_get_width(image.get()) != width || gdk_pixbuf_get_height(image.get()) != height) {
    // Proportions are not kept: 64x32 asked for as 32x32 is squeezed.
    image.reset(gdk_pixbuf_scale_simple(image.get(), width, height, GDK_INTERP_HYPER));
    if (!image) return std::nullopt;
  }

  RgbaImage out;
  out.width = width;
  out.height = height;
  // Widened before multiplying, so int cannot overflow; width 32 gives 128 bytes.
  const auto row_bytes = static_cast<std::size_t>(width) * 4;
  out.pixels.resize(row_bytes * static_cast<std::size_t>(height));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(image.get()));
  const guint8* rows = gdk_pixbuf_read_pixels(image.get());
  // Rows may be padded; the last one need not be.
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    std::memcpy(out.pixels.data() + y * row_bytes, rows + y * stride, row_bytes);
  }
  return out;
}

}  // namespace zb::platform
