"""`cmake --install` of the build into temporary prefixes: the files it
places, the desktop entry and metainfo as the desktop's own validators read
them, the icons in the hicolor theme, and the uninstaller beside the
launcher, answered in a real terminal."""
import os
import pathlib
import select
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import winres

CMAKE = os.environ.get("ZB_CMAKE", "cmake")
BUILD = pathlib.Path(os.environ["ZB_BUILD_DIR"])
SOURCE = pathlib.Path(os.environ["ZB_SOURCE_DIR"])
VERSION = os.environ["ZB_PROJECT_VERSION"]  # the launcher's, as the build gives it
APP_ID = "net.zembrithal.launcher"
APP_DIR = "lib/zembrithal-launcher"
INSTALLED = {
    "bin/zembrithal-launcher",
    f"{APP_DIR}/zembrithal-launcher",
    f"{APP_DIR}/uninstall",
    f"share/applications/{APP_ID}.desktop",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    f"share/icons/hicolor/32x32/apps/{APP_ID}.png",
    f"share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"share/icons/hicolor/128x128@2/apps/{APP_ID}.png",
}
ICON_SIZES = {"32x32": 32, "128x128": 128, "128x128@2": 256}
# What the uninstaller may run: no desktop dialog, no terminal of the test.
PLAIN_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8"}


def install(prefix: pathlib.Path, destdir: pathlib.Path | None = None) -> None:
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    run = subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(prefix)], env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def files_below(root: pathlib.Path) -> set[str]:
    """Every file and link below root, as paths relative to it."""
    out = set()
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def desktop_entry(path: pathlib.Path) -> dict[str, str]:
    lines = path.read_text().splitlines()
    assert lines[0] == "[Desktop Entry]"
    return dict(line.split("=", 1) for line in lines[1:] if line and not line.startswith("#"))


def exec_program(value: str) -> str:
    """The program of an Exec value: the string escapes, then the quoting rule."""
    value = value.replace("\\\\", "\\")
    if not value.startswith('"'):
        return value.split(" ")[0].replace("%%", "%")
    out, i = "", 1
    while value[i] != '"':
        if value[i] == "\\":
            i += 1
        out += value[i]
        i += 1
    return out.replace("%%", "%")


def run_in_terminal(argv: list[str], answer: str | None) -> tuple[int, str]:
    """Runs argv with a terminal as its standard streams; types `answer` and
    Enter once it asks (none: closes the terminal's input instead)."""
    master, slave = os.openpty()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=PLAIN_ENV, start_new_session=True)
    os.close(slave)
    out, asked = b"", False
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the other side is closed
                    break
                if not chunk:
                    break
                out += chunk
                if not asked and b"[y/N] " in out:
                    asked = True
                    os.write(master, (answer + "\n").encode() if answer is not None else b"\x04")
            elif proc.poll() is not None:
                break
        else:
            proc.kill()
            raise AssertionError(f"uninstall did not end: {out!r}")
        return proc.wait(timeout=10), out.decode(errors="replace").replace("\r\n", "\n")
    finally:
        os.close(master)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = pathlib.Path(cls.tmp.name) / "prefix"
        install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_places_exactly_the_listed_files(self):
        self.assertEqual(files_below(self.prefix), INSTALLED)
        for name in (f"{APP_DIR}/zembrithal-launcher", f"{APP_DIR}/uninstall"):
            with self.subTest(name):
                mode = (self.prefix / name).stat().st_mode
                self.assertTrue(stat.S_ISREG(mode) and mode & stat.S_IXUSR and mode & stat.S_IXOTH)

    def test_bin_link_is_relative_and_reaches_the_launcher(self):
        link = self.prefix / "bin/zembrithal-launcher"
        self.assertTrue(link.is_symlink())
        self.assertFalse(os.path.isabs(os.readlink(link)))
        self.assertEqual(link.resolve(), (self.prefix / APP_DIR / "zembrithal-launcher").resolve())
        # The launcher finds its uninstaller beside its resolved path.
        self.assertTrue((link.resolve().parent / "uninstall").is_file())

    def test_launcher_runs_from_the_install(self):
        home = pathlib.Path(self.tmp.name) / "home"
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_DATA_HOME=str(home / "data"))
        run = subprocess.run([str(self.prefix / "bin/zembrithal-launcher"), "--uninstall-game"],
                             env={k: v for k, v in env.items() if k not in ("APPDATA", "LOCALAPPDATA")},
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stderr.strip()), (1, "APPDATA and LOCALAPPDATA must be set"))

    def test_desktop_entry_passes_the_validator(self):
        path = self.prefix / f"share/applications/{APP_ID}.desktop"
        run = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
        entry = desktop_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Zembrithal Launcher")
        self.assertEqual(entry["Comment"], "Zembrithal desktop launcher: login, patching, Play, self-update.")
        self.assertEqual(exec_program(entry["Exec"]), str(self.prefix / "bin/zembrithal-launcher"))
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["Terminal"], "false")

    def test_metainfo_passes_the_validator(self):
        path = self.prefix / f"share/metainfo/{APP_ID}.metainfo.xml"
        run = subprocess.run(["appstreamcli", "validate", "--no-net", str(path)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        root = ET.parse(path).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual([r.get("version") for r in root.iter("release")], [VERSION])
        launchable = root.findtext("launchable")
        self.assertTrue((self.prefix / "share/applications" / launchable).is_file())
        self.assertTrue((self.prefix / "bin" / root.findtext("provides/binary")).exists())

    def test_icons_have_the_sizes_of_their_theme_folders(self):
        for folder, size in ICON_SIZES.items():
            with self.subTest(folder):
                png = (self.prefix / f"share/icons/hicolor/{folder}/apps/{APP_ID}.png").read_bytes()
                self.assertEqual(winres.png_header(png)[:2], (size, size))


class InstallElsewhere(unittest.TestCase):
    def test_prefix_with_characters_a_desktop_entry_must_quote(self):
        with tempfile.TemporaryDirectory() as tmp:
            # (cmake --install itself cannot install below a backslash.)
            prefix = pathlib.Path(tmp) / "my games" / "100% $HOME `x` \"q\""
            install(prefix)
            self.assertEqual(files_below(prefix), INSTALLED)
            path = prefix / f"share/applications/{APP_ID}.desktop"
            run = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
            self.assertEqual(exec_program(desktop_entry(path)["Exec"]), str(prefix / "bin/zembrithal-launcher"))

    def test_exec_of_every_prefix_reads_back_as_its_path(self):
        # The install-time step that writes the entry, run on its own, as
        # cmake --install cannot place files below some of these.
        prefixes = ["/usr/local", "/opt/a b", "/opt/100%", "/opt/$HOME", "/opt/`x`", '/opt/"q"', "/opt/back\\slash",
                    "/opt/'single'", "/opt/semi;colon", "/opt/a=b"]
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / f"{APP_ID}.desktop"
            for prefix in prefixes:
                with self.subTest(prefix=prefix):
                    run = subprocess.run([CMAKE, f"-DCMAKE_INSTALL_PREFIX={prefix}",
                                          f"-DZB_DESKTOP_IN={SOURCE}/packaging/{APP_ID}.desktop.in",
                                          f"-DZB_DESKTOP_OUT={out}", "-DZB_EXEC_BELOW_PREFIX=bin/zembrithal-launcher",
                                          "-DZB_DESCRIPTION=d", "-P", f"{SOURCE}/packaging/DesktopEntry.cmake"],
                                         capture_output=True, text=True)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    check = subprocess.run(["desktop-file-validate", str(out)], capture_output=True, text=True)
                    self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
                    self.assertEqual(exec_program(desktop_entry(out)["Exec"]), f"{prefix}/bin/zembrithal-launcher")

    def test_staged_install_names_the_final_prefix(self):
        with tempfile.TemporaryDirectory() as tmp:
            stage = pathlib.Path(tmp) / "stage"
            install(pathlib.Path("/opt/zembrithal"), destdir=stage)
            self.assertEqual(files_below(stage / "opt/zembrithal"), INSTALLED)
            entry = desktop_entry(stage / f"opt/zembrithal/share/applications/{APP_ID}.desktop")
            self.assertEqual(exec_program(entry["Exec"]), "/opt/zembrithal/bin/zembrithal-launcher")


class Uninstall(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.prefix = pathlib.Path(self.tmp.name) / "prefix with space"
        install(self.prefix)
        self.uninstall = str(self.prefix / APP_DIR / "uninstall")

    def tearDown(self):
        self.tmp.cleanup()

    def add(self, relative: str, text: str = "not the launcher's") -> None:
        path = self.prefix / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def test_answers(self):
        cases = [
            # answer, removed, what it says
            ("n", False, "Nothing removed."),
            ("", False, "Nothing removed."),
            (None, False, "Nothing removed."),
            ("yess", False, "Nothing removed."),
            ("y", True, "Removed 8 files of the Zembrithal Launcher."),
            ("YES", True, "Removed 8 files of the Zembrithal Launcher."),
        ]
        for answer, removed, says in cases:
            with self.subTest(answer=answer):
                install(self.prefix)
                code, out = run_in_terminal([self.uninstall], answer)
                self.assertEqual(code, 0, out)
                self.assertIn(says, out)
                # It lists what it would remove before it asks.
                self.assertIn(f"  {self.prefix}/{APP_DIR}/zembrithal-launcher\n", out)
                self.assertEqual(files_below(self.prefix), set() if removed else INSTALLED)
                self.assertEqual((self.prefix / APP_DIR).exists(), not removed)

    def test_keeps_what_the_install_did_not_place(self):
        self.add(f"share/applications/other.desktop")
        self.add(f"share/icons/hicolor/32x32/apps/other.png")
        self.add(f"{APP_DIR}/Game/Zembrithal.bin", "game")
        # The player's own program where the link was.
        (self.prefix / "bin/zembrithal-launcher").unlink()
        self.add("bin/zembrithal-launcher", "#!/bin/sh\n")
        # A folder where a file was.
        (self.prefix / f"share/metainfo/{APP_ID}.metainfo.xml").unlink()
        self.add(f"share/metainfo/{APP_ID}.metainfo.xml/kept")

        code, out = run_in_terminal([self.uninstall], "y")
        self.assertEqual(code, 0, out)
        self.assertIn("Removed 6 files", out)
        self.assertEqual(files_below(self.prefix), {
            "share/applications/other.desktop",
            "share/icons/hicolor/32x32/apps/other.png",
            f"{APP_DIR}/Game/Zembrithal.bin",
            "bin/zembrithal-launcher",
            f"share/metainfo/{APP_ID}.metainfo.xml/kept",
        })

    def test_refuses_without_a_way_to_ask(self):
        run = subprocess.run([self.uninstall], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             env=PLAIN_ENV, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("nothing removed", run.stderr)
        self.assertEqual(files_below(self.prefix), INSTALLED)

    def test_refuses_outside_its_install(self):
        # A copy beside files of the same names in a folder of another layout.
        other = pathlib.Path(self.tmp.name) / "elsewhere"
        other.mkdir()
        shutil.copy(self.uninstall, other / "uninstall")
        code, out = run_in_terminal([str(other / "uninstall")], "y")
        self.assertEqual(code, 1)
        self.assertIn("nothing removed", out)
        self.assertEqual(files_below(self.prefix), INSTALLED)

    def test_started_through_a_link_and_from_another_folder(self):
        link = pathlib.Path(self.tmp.name) / "uninstall-link"
        link.symlink_to(self.uninstall)
        code, out = run_in_terminal(["/bin/sh", "-c", f'cd / && exec "{link}"'], "y")
        self.assertEqual(code, 0, out)
        self.assertEqual(files_below(self.prefix), set())

    def test_nothing_left_to_remove(self):
        # Everything but the uninstaller already gone.
        for name in INSTALLED - {f"{APP_DIR}/uninstall"}:
            (self.prefix / name).unlink()
        code, out = run_in_terminal([self.uninstall], "y")
        self.assertEqual(code, 0, out)
        self.assertIn("Removed 1 file of", out)
        self.assertFalse((self.prefix / APP_DIR).exists())


if __name__ == "__main__":
    unittest.main()
