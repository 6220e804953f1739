#!/usr/bin/env python3
"""The local test service: everything the local launcher
(zembrithal-launcher-local) talks to, on 127.0.0.1, in one process tree
under one state folder.

Usage: local_service.py --state DIR [--site-port N] [--devlog FILE] [--game PROGRAM]
                        [--offer-launcher FILE --offer-version VERSION]
                        [--launch PROGRAM [ARG...]]

Starts, sharing one test CA (DIR/pki):

  account   testing/account_service.py on a port of its own; the launcher
            reaches it through the api_url written into its settings.json
  site      testing/update_server.py on a port of its own (or --site-port
            N): the devlog feed at /en/devlog.rss (DIR/site/devlog.rss, a
            copy of --devlog, by default testing/devlog/devlog.rss, made at
            each start and read at each request) and the launcher update
            description at /launcher/latest.json; the local launcher finds
            the site through ZB_LOCAL_SERVICE_PORT in its environment; with
            --offer-launcher FILE --offer-version VERSION it announces
            launcher VERSION there, FILE as its package, signed with the
            TEST update key of testing/keys/update that the local launcher
            has compiled in (FILE is best a local launcher built as VERSION,
            as make run offers one; the account service then takes that
            version's User-Agent too)
  patch     with --game PROGRAM (the stand-in game, zb-test-game):
            testing/patch_server.py serving a release of it, version
            1.0.0, signed with the TEST manifest key of testing/keys/manifest
            that the local launcher has compiled in; the account service
            offers it as the current release of "live" (ready gains
            "patch_port" and "game_release"); without --game the
            variable ZB_LOCAL_SERVICE_GAME names the program

and prepares the launcher's folders under DIR/home (HOME, XDG_CONFIG_HOME,
XDG_DATA_HOME, XDG_CACHE_HOME), with settings.json pointing api_url at the
account service (other keys of an existing file are kept), and a runtime
folder of its own (XDG_RUNTIME_DIR) in a short folder under /tmp, so that the
sockets made there fit a socket address however deep DIR lies; the service
removes it when it ends.

Prints one line once everything listens (with --launch, the line goes to
DIR/logs/launcher.log instead, see below):

  ready {"state":DIR,"ca":PATH,"site_port":N,"account_port":M,"api_url":URL,"env":{...}}

`env` is what the launcher's environment must change: a string sets a
variable, null removes it (the CA is trusted through SSL_CERT_FILE, the site
port is ZB_LOCAL_SERVICE_PORT). Further services add their own keys to that
object.

The service ends when its standard input reaches end of file, stopping every
server it started. With --launch it instead runs PROGRAM (with ARGs) in the
launcher environment, on a private session bus with an unlocked
gnome-keyring-daemon (a real Secret Service that never touches the user's
own keyring), and ends once PROGRAM and every launcher it was followed by
have ended (a self-update starts the new launcher and ends the old one),
with the exit code of the last of them. What the launchers, the bus and the
keyring write goes to DIR/logs/launcher.log; the service prints one line,
that the launcher is open, with the seeded account and the log, once a
launcher has written that its window is open ("the window is open"). When
the last launcher ends with a failure, the last lines of the log go to
standard error.
"""

import argparse
import ctypes
import json
import os
import random
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from account_service import DEFAULT_ACCOUNTS, USER_AGENT  # noqa: E402
from test_ca import make_test_ca  # noqa: E402

DEFAULT_DEVLOG = os.path.join(HERE, "devlog", "devlog.rss")
APP_IDENTIFIER = "net.zembrithal.launcher"
KEYRING_PASSWORD = "zb-local"


class Server:
    """One server process of testing/, ended by closing its standard input."""

    def __init__(self, name, args, log_dir):
        self.name = name
        self.log = open(os.path.join(log_dir, f"{name}.err"), "ab")
        self.process = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, close_fds=True)
        line = self.process.stdout.readline().decode("utf-8", "replace").strip()
        if not line.startswith("ready "):
            self.stop()
            with open(self.log.name, "rb") as f:
                told = f.read().decode("utf-8", "replace")
            hint = ""
            if "Address already in use" in told:
                hint = " - its port is taken (another local test service, make run or end-to-end test?)"
            raise RuntimeError(f"{name} did not start{hint} (see {self.log.name}): {line!r}")
        self.ready = dict(item.split("=", 1) for item in line.split()[1:])
        self.port = int(self.ready["port"])

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def write_settings(config_home, api_url):
    """settings.json with api_url pointing at the account service; other keys kept."""
    folder = os.path.join(config_home, APP_IDENTIFIER)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    settings = {}
    try:
        with open(path, encoding="utf-8") as f:
            loaded = json.load(f)
        if isinstance(loaded, dict):
            settings = loaded
    except (OSError, ValueError):
        pass
    settings["api_url"] = api_url
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def launcher_env(home, ca, runtime, site_port):
    return {
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": runtime,
        "SSL_CERT_FILE": ca,
        "SSL_CERT_DIR": None,
        "CURL_CA_BUNDLE": None,
        "ZB_LOCAL_SERVICE_PORT": str(site_port),
    }


def make_runtime_dir():
    """A runtime folder under /tmp whatever TMPDIR says: the keyring's control
    socket and the bus's lie in it, and a socket address holds 108 bytes."""
    return tempfile.mkdtemp(prefix="zb-run-", dir="/tmp")


GAME_VERSION = "1.0.0"
GAME_LAUNCH = "Zembrithal/Binaries/Win64/Zembrithal-Win64-Shipping.exe"
MANIFEST_KEY = os.path.join(HERE, "keys", "manifest", "release.key")
UPDATE_KEY = os.path.join(HERE, "keys", "update", "update.key")


def replace_json(path, value):
    """Writes a switches file in one step, as the servers read it at every request."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def publish_game(game, folder):
    """A release of the stand-in game (testing/test_game.cpp) at the place of
    the real game's executable, with saved settings to carry over and some
    content, signed with the local launcher's TEST manifest key."""
    src = os.path.join(folder, "src")
    out = os.path.join(folder, "release")
    files = {
        "Zembrithal/Saved/Config/Game.ini": b"[/Script/Zembrithal.Settings]\nQuality=High\n",
        "Zembrithal/Saved/SaveGames/profile.sav": b"profile\n",
        # Deterministic bytes that do not repeat: a few hundred chunks of progress.
        "Zembrithal/Content/Paks/base.pak": random.Random(7).randbytes(3 << 20),
        "README.txt": b"The stand-in game of the local test service.\n",
    }
    for relative, data in files.items():
        path = os.path.join(src, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    exe = os.path.join(src, GAME_LAUNCH)
    os.makedirs(os.path.dirname(exe), exist_ok=True)
    with open(game, "rb") as f, open(exe, "wb") as o:
        o.write(f.read())
    os.chmod(exe, 0o755)
    subprocess.run([sys.executable, os.path.join(HERE, "publish_release.py"), "publish", "--src", src, "--out", out,
                    "--version", GAME_VERSION, "--launch", GAME_LAUNCH, "--secret-key", MANIFEST_KEY],
                   check=True, stdout=subprocess.DEVNULL)
    return out


def start_services(state, site_port=0, game=None, offer_launcher=None, devlog=DEFAULT_DEVLOG, offer_version=None):
    """The servers in start order, and the ready record."""
    os.makedirs(state, exist_ok=True)
    logs = os.path.join(state, "logs")
    os.makedirs(logs, exist_ok=True)
    pki_dir = os.path.join(state, "pki")
    pki = make_test_ca(pki_dir)
    servers = []
    runtime = None
    try:
        account = Server("account", [os.path.join(HERE, "account_service.py"), "--state",
                                     os.path.join(state, "account"), "--pki", pki_dir], logs)
        servers.append(account)
        # The feed is a copy in the state folder, read at each request, so a
        # test (or someone trying the launcher) may replace it while it runs.
        feed = os.path.join(state, "site", "devlog.rss")
        os.makedirs(os.path.dirname(feed), exist_ok=True)
        shutil.copyfile(devlog, feed)
        site_args = [os.path.join(HERE, "update_server.py"), "--state", os.path.join(state, "site"),
                     "--pki", pki_dir, "--port", str(site_port), "--devlog", feed]
        account_switches = {}
        if offer_launcher:
            # The launcher that replaced this one speaks with its own version.
            account_switches["user_agents"] = [USER_AGENT, f"ZembrithalLauncher/{offer_version}"]
            site_args += ["--offer", offer_version, "--package", os.path.abspath(offer_launcher),
                          "--secret-key", UPDATE_KEY, "--notes", "A newer launcher from the local test service."]
        site = Server("site", site_args, logs)
        servers.append(site)
        # Further services (the patch server with the test game's release)
        # start here and add their keys to `ready`.
        patch = None
        if game:
            release = publish_game(os.path.abspath(game), os.path.join(state, "game"))
            patch = Server("patch", [os.path.join(HERE, "patch_server.py"), "--state", os.path.join(state, "patch"),
                                     "--release", release, "--pki", pki_dir], logs)
            servers.append(patch)
            game_release = {
                "channel": "live",
                "version": GAME_VERSION,
                "manifest_url": f"https://127.0.0.1:{patch.port}/live/{GAME_VERSION}/manifest.json",
                "published_at": "2024-05-01T10:00:00Z",
            }
            # The fake account service offers it as the current release of "live".
            account_switches["releases"] = {"live": game_release}
        if account_switches:
            replace_json(os.path.join(state, "account", "service.json"), account_switches)
        runtime = make_runtime_dir()
    except Exception:
        for s in reversed(servers):
            s.stop()
        raise

    home = os.path.join(state, "home")
    env = launcher_env(home, pki["ca"], runtime, site.port)
    for key in ("config", "data", "cache"):
        os.makedirs(os.path.join(home, key), exist_ok=True)
    api_url = f"https://127.0.0.1:{account.port}/api/v1"
    write_settings(env["XDG_CONFIG_HOME"], api_url)
    ready = {
        "state": state,
        "ca": pki["ca"],
        "site_port": site.port,
        "account_port": account.port,
        "api_url": api_url,
        "env": env,
    }
    if patch is not None:
        ready["patch_port"] = patch.port
        ready["game_release"] = game_release
    return servers, ready


def launch(program, ready, output=None, on_open=None):
    """PROGRAM in the launcher environment with its own Secret Service, and
    every launcher that follows it (see supervise()); what they, the bus and
    the keyring write goes to `output` (by default ours). With `output` a
    file, `on_open` is called once a launcher has written there that its
    window is open."""
    env = dict(os.environ)
    for key, value in ready["env"].items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    for key in ("DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"):
        env.pop(key, None)
    # The keyring's first process may end before the daemon owns its bus name.
    script = (
        f"printf %s {shlex.quote(KEYRING_PASSWORD)} | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
        " || { echo 'gnome-keyring-daemon did not start' >&2; exit 99; }\n"
        "i=0; while [ $i -lt 500 ]; do\n"
        "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus"
        " org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'"
        " && exec \"$0\" \"$@\"\n"
        "  sleep 0.01; i=$((i + 1))\n"
        "done\n"
        "echo 'the keyring did not come up on the session bus' >&2; exit 99")
    # The bus lives as long as its first process: the supervisor, which
    # outlives a launcher that a self-update replaced.
    supervisor = [sys.executable, os.path.abspath(__file__), "--supervise", *program]
    with subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script, *supervisor], env=env,
                          stdout=output, stderr=output) as process:
        try:
            if output is None or on_open is None:
                return process.wait()
            with LogWatch(output.name, output.tell()) as watch:
                told = False
                while True:
                    try:
                        code = process.wait(timeout=0.1)
                    except subprocess.TimeoutExpired:
                        code = None
                    if not told and WINDOW_OPEN in watch.new_lines():
                        on_open()
                        told = True
                    if code is not None:
                        return code
        except BaseException:
            process.kill()
            raise


# What the launcher writes on its standard error once its window is mapped.
WINDOW_OPEN = "the window is open"


class LogWatch:
    """The whole lines added to a log file since the last look."""

    def __init__(self, path, offset):
        self.file = open(path, "rb")
        self.file.seek(offset)
        self.rest = b""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.file.close()

    def new_lines(self):
        data = self.rest + self.file.read()
        *lines, self.rest = data.split(b"\n")
        return [line.decode("utf-8", "replace").rstrip("\r") for line in lines]


def last_lines(path, skip, count=12):
    """The last `count` lines of the log that are not blank, after its first
    `skip` bytes (the ready line)."""
    with open(path, "rb") as f:
        f.seek(skip)
        lines = f.read().decode("utf-8", "replace").splitlines()
    return [line for line in lines if line.strip()][-count:]


def shown_path(path):
    """`path` as the person at the terminal would type it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def open_line(log):
    """The one line `make run` shows: the window, the account to sign in with
    and where everything else went."""
    seeded = DEFAULT_ACCOUNTS[0]
    return (f"The launcher is open: sign in as {seeded['email']} (password {seeded['password']}). "
            f"Log: {shown_path(log)}. Closing the window ends it.")


PR_SET_CHILD_SUBREAPER = 36


def exit_code(status):
    code = os.waitstatus_to_exitcode(status)
    return 128 - code if code < 0 else code


def comm_of(path):
    """The name the kernel gives a process that runs `path`: the file name,
    cut to 15 bytes."""
    return os.fsencode(os.path.basename(path))[:15]


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().rstrip(b"\n")
    except OSError:
        return None


def launchers_among_descendants(launcher, names):
    """The processes below this one that run the file `launcher` (the one a
    self-update replaced shows as "PATH (deleted)"), and those ending with a
    launcher's name in `names`: an ending process has no program file any
    more, and may not be a zombie to reap yet."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces and parentheses itself.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1:
            children.setdefault(int(fields[1]), []).append(int(entry))
    found = []
    todo = list(children.get(os.getpid(), []))
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            if name_of(pid) in names:
                found.append(pid)
            continue
        if exe.removesuffix(" (deleted)") == launcher:
            found.append(pid)
    return found


def still_launcher(pid, launcher):
    try:
        return os.readlink(f"/proc/{pid}/exe").removesuffix(" (deleted)") == launcher
    except OSError:
        return os.path.exists(f"/proc/{pid}")


def ended_child(names):
    """Reaps one ended child: (pid, status, whether it ran a launcher by its
    name), or None. A zombie has no program file to read, but it keeps the
    name it was given at its last exec, so the name is read before the
    child is reaped."""
    try:
        info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return None
    if info is None or info.si_pid == 0:
        return None
    named = name_of(info.si_pid) in names
    _, status = os.waitpid(info.si_pid, 0)
    return info.si_pid, status, named


def supervise(program):
    """Runs PROGRAM and waits until no launcher below this process is left.

    A self-update starts the new launcher from the old one, which then ends;
    as a child subreaper this process adopts the new one, so it is waited for
    as well. Other orphans (a browser a launcher opened, say) are reaped but
    not waited for. The exit code is that of the last launcher that ended."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"local_service.py: cannot adopt the launchers: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
    found = shutil.which(program[0]) or program[0]
    launcher = os.path.realpath(found)
    # A new launcher that ends before any look at /proc saw it running is
    # only known by its name: the one it was started by (ours, or the real
    # file's, which a self-update starts).
    names = {comm_of(found), comm_of(launcher)}
    wake_read, wake_write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
    signal.set_wakeup_fd(wake_write)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    first = os.posix_spawn(found, program, os.environ)
    known = {first}
    code = 0
    looked_empty = False
    while True:
        # Ended children come oldest first, and a launcher is adopted only
        # when the one that started it ends: the code kept is the later one's.
        launcher_ended = False
        while (ended := ended_child(names)) is not None:
            pid, status, named = ended
            if pid in known or named:
                known.discard(pid)
                code = exit_code(status)
                launcher_ended = True
        if looked_empty and not launcher_ended:
            return code
        known.update(launchers_among_descendants(launcher, names))
        # A launcher counts until it is reaped, though one that is ending
        # shows no program file any more; a process seen between its fork
        # and its exec that now runs another program does not count.
        known = {pid for pid in known if still_launcher(pid, launcher)}
        if known:
            looked_empty = False
            # Woken by SIGCHLD; the timeout covers a launcher that ends below
            # another process that stays.
            select.select([wake_read], [], [], 1.0)
            try:
                while os.read(wake_read, 64):
                    pass
            except BlockingIOError:
                pass
            continue
        # A look at /proc is no snapshot: a launcher may have started its
        # successor and ended while it ran. That launcher is then an ended
        # child, so the look only counts once no launcher ended since.
        looked_empty = True


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--supervise"]:
        sys.exit(supervise(argv[1:]))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True)
    parser.add_argument("--site-port", type=int, default=0,
                        help="the site's port (default: one the system chooses)")
    parser.add_argument("--devlog", default=DEFAULT_DEVLOG,
                        help="the devlog feed the site serves (default: the test feed, devlog/devlog.rss)")
    parser.add_argument("--game", default=os.environ.get("ZB_LOCAL_SERVICE_GAME") or None,
                        help="the stand-in game program (zb-test-game) to publish and offer"
                             " (default: $ZB_LOCAL_SERVICE_GAME)")
    parser.add_argument("--offer-launcher", metavar="FILE",
                        help="announce a launcher update on the site with FILE as its package")
    parser.add_argument("--offer-version", metavar="VERSION",
                        help="the version of the launcher --offer-launcher offers (the one FILE was built as)")
    parser.add_argument("--launch", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    if bool(args.offer_launcher) != bool(args.offer_version):
        parser.error("--offer-launcher and --offer-version go together")

    try:
        servers, ready = start_services(os.path.abspath(args.state), args.site_port, args.game, args.offer_launcher,
                                        os.path.abspath(args.devlog), args.offer_version)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"local_service.py: {e}", file=sys.stderr)
        sys.exit(1)
    code = 0
    try:
        ready_line = "ready " + json.dumps(ready, separators=(",", ":"))
        if args.launch:
            # The bus, the keyring and WebKit are chatty; a person at the
            # terminal gets one line, the rest goes to the log.
            log = os.path.join(ready["state"], "logs", "launcher.log")
            with open(log, "w", encoding="utf-8") as output:
                output.write(ready_line + "\n")
                output.flush()
                launched_at = output.tell()
                code = launch(args.launch, ready, output, on_open=lambda: print(open_line(log), flush=True))
                if code != 0:
                    # The reason is in the log, which nobody reads when the launcher failed.
                    told = "\n".join("  " + line for line in last_lines(log, launched_at))
                    print(f"The launcher ended with exit code {code}. The last lines of {shown_path(log)}:\n{told}",
                          file=sys.stderr, flush=True)
        else:
            print(ready_line, flush=True)
            done = threading.Event()

            def watch():
                try:
                    while sys.stdin.buffer.read(4096):
                        pass
                finally:
                    done.set()
            threading.Thread(target=watch, daemon=True).start()
            done.wait()
    except KeyboardInterrupt:
        code = 130
    finally:
        for s in reversed(servers):
            s.stop()
        shutil.rmtree(ready["env"]["XDG_RUNTIME_DIR"], ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
