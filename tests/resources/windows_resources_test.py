"""The launcher's Windows resource script, compiled with the MinGW resource
compiler: exactly the version record, icon group and manifest the Windows
executable carries, all in English (United States)."""
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import winres

WINDRES = os.environ["ZB_WINDRES"]
RC = pathlib.Path(os.environ["ZB_RC_FILE"])
ICO = pathlib.Path(os.environ["ZB_ICON_FILE"])
# The launcher's version as the build gives it (MAJOR.MINOR.PATCH).
VERSION = os.environ["ZB_PROJECT_VERSION"]
MAJOR, MINOR, PATCH = (int(part) for part in VERSION.split("."))
EN_US = 1033
ASM = "{urn:schemas-microsoft-com:asm.v1}"


def windres(*args: str) -> subprocess.CompletedProcess:
    if shutil.which(WINDRES) is None:
        raise AssertionError(f"{WINDRES} is missing (scripts/install-deps installs binutils-mingw-w64-x86-64)")
    # The host's C preprocessor: the resource script includes no Windows header.
    return subprocess.run([WINDRES, "--preprocessor=cpp", "--preprocessor-arg=-xc",
                           "--preprocessor-arg=-DRC_INVOKED", *args], capture_output=True, text=True)


class Compiled(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = pathlib.Path(cls.tmp.name)
        res = windres("-i", str(RC), "-O", "res", "-o", str(out / "launcher.res"))
        assert res.returncode == 0, res.stderr
        coff = windres("-i", str(RC), "-O", "coff", "-o", str(out / "launcher.o"))
        assert coff.returncode == 0, coff.stderr
        cls.coff = (out / "launcher.o").read_bytes()
        cls.resources = winres.read_res((out / "launcher.res").read_bytes())
        cls.by_id = {(r["type"], r["name"]): r["data"] for r in cls.resources}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_object_is_for_x86_64(self):
        self.assertEqual(struct.unpack_from("<H", self.coff, 0)[0], 0x8664)

    def test_exactly_the_listed_resources(self):
        listed = [(winres.RT_ICON, i) for i in range(1, 7)] + [
            (winres.RT_GROUP_ICON, 32512), (winres.RT_VERSION, 1), (winres.RT_MANIFEST, 1)]
        self.assertEqual(sorted((r["type"], r["name"]) for r in self.resources), sorted(listed))
        self.assertEqual({r["language"] for r in self.resources}, {EN_US})

    def test_icons_are_the_images_of_the_icon_file(self):
        _, _, images = winres.read_ico(ICO.read_bytes())
        for i, (*_, png) in enumerate(images, start=1):
            with self.subTest(icon=i):
                self.assertEqual(self.by_id[(winres.RT_ICON, i)], png)

    def test_icon_group_lists_six_32_bit_images(self):
        data = self.by_id[(winres.RT_GROUP_ICON, 32512)]
        reserved, kind, count = struct.unpack_from("<HHH", data, 0)
        self.assertEqual((reserved, kind, count), (0, 1, 6))
        self.assertEqual(len(data), 6 + 14 * count)
        for i, side in enumerate((16, 24, 32, 48, 64, 0)):
            with self.subTest(entry=i + 1):
                w, h, colours, _, planes, bits, size, image = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
                self.assertEqual((w, h, colours, planes, bits, image), (side, side, 0, 1, 32, i + 1))
                self.assertEqual(size, len(self.by_id[(winres.RT_ICON, i + 1)]))

    def test_version_record(self):
        data = self.by_id[(winres.RT_VERSION, 1)]
        key, _, fixed, children, length = winres.read_version_block(data)
        self.assertEqual(key, "VS_VERSION_INFO")
        self.assertEqual(length, len(data))
        self.assertEqual(length, 520)
        (signature, _, file_ms, file_ls, product_ms, product_ls, mask, flags, os_, kind, subtype,
         date_ms, date_ls) = struct.unpack("<13I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        four_parts = ((MAJOR << 16) | MINOR, PATCH << 16)
        self.assertEqual((file_ms, file_ls), four_parts, f"file version {VERSION}.0")
        self.assertEqual((product_ms, product_ls), four_parts, f"product version {VERSION}.0")
        self.assertEqual((mask, flags), (0x3F, 0))
        self.assertEqual((os_, kind, subtype), (0x40004, 1, 0), "VOS_NT_WINDOWS32, VFT_APP")
        self.assertEqual((date_ms, date_ls), (0, 0))

        self.assertEqual([c[0] for c in children], ["StringFileInfo", "VarFileInfo"])
        tables = children[0][3]
        self.assertEqual([t[0] for t in tables], ["000004b0"])
        strings = [(s[0], s[2].decode("utf-16-le").rstrip("\0")) for s in tables[0][3]]
        self.assertEqual(strings, [
            ("CompanyName", "Zembrithal"),
            ("FileDescription", "Zembrithal Launcher"),
            ("FileVersion", VERSION),
            ("ProductName", "Zembrithal Launcher"),
            ("ProductVersion", VERSION),
        ])
        variables = children[1][3]
        self.assertEqual([(v[0], v[2]) for v in variables], [("Translation", struct.pack("<HH", 0x0000, 0x04B0))])

    def test_manifest_asks_for_common_controls_6_and_nothing_else(self):
        root = ET.fromstring(self.by_id[(winres.RT_MANIFEST, 1)])
        self.assertEqual(root.tag, ASM + "assembly")
        self.assertEqual(root.attrib, {"manifestVersion": "1.0"})
        # No execution level, DPI awareness, supported systems or long paths.
        self.assertEqual([e.tag for e in root.iter()],
                         [ASM + t for t in ("assembly", "dependency", "dependentAssembly", "assemblyIdentity")])
        identity = root.find(f"{ASM}dependency/{ASM}dependentAssembly/{ASM}assemblyIdentity")
        self.assertEqual(identity.attrib, {
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        })


if __name__ == "__main__":
    unittest.main()
