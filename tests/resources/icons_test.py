"""The committed icon files: the bundle PNGs and the Windows icon file with
its six PNG images, each of the size and pixel format the loaders expect."""
import os
import pathlib
import unittest

import winres

ICONS = pathlib.Path(os.environ["ZB_ICONS_DIR"])
PNG_FORMAT = (8, 6, 0)  # 8 bits a sample, RGBA, not interlaced


def check_png(case: unittest.TestCase, data: bytes, size: int) -> None:
    width, height, depth, colour, interlace = winres.png_header(data)
    case.assertEqual((width, height), (size, size))
    case.assertEqual((depth, colour, interlace), PNG_FORMAT)
    kinds = winres.png_chunks(data)
    case.assertEqual(kinds[0], b"IHDR")
    case.assertEqual(kinds[-1], b"IEND")
    case.assertEqual(set(kinds), {b"IHDR", b"IDAT", b"IEND"}, "only the header, data and end chunks")


class BundleIcons(unittest.TestCase):
    def test_each_file_has_its_size(self):
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            with self.subTest(name):
                check_png(self, (ICONS / name).read_bytes(), size)


class WindowsIconFile(unittest.TestCase):
    def test_six_png_images_in_order(self):
        reserved, kind, images = winres.read_ico((ICONS / "icon.ico").read_bytes())
        self.assertEqual((reserved, kind), (0, 1))
        # 256 is written as 0 in the directory.
        self.assertEqual([(w, h) for w, h, *_ in images], [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (0, 0)])
        for (width, _, colours, planes, bits, png), size in zip(images, (16, 24, 32, 48, 64, 256)):
            with self.subTest(size=size):
                self.assertEqual((colours, planes, bits), (0, 1, 32))
                check_png(self, png, size)

    def test_directory_covers_the_whole_file(self):
        data = (ICONS / "icon.ico").read_bytes()
        _, _, images = winres.read_ico(data)
        self.assertEqual(6 + 16 * len(images) + sum(len(png) for *_, png in images), len(data))

    def test_32_pixel_image_is_the_bundle_icon(self):
        # The file icon and the window icon show the same image as the desktop.
        _, _, images = winres.read_ico((ICONS / "icon.ico").read_bytes())
        self.assertEqual(images[2][5], (ICONS / "32x32.png").read_bytes())
        self.assertEqual(images[5][5], (ICONS / "128x128@2x.png").read_bytes())


if __name__ == "__main__":
    unittest.main()
