"""The local test service (testing/local_service.py) as make run and the
end-to-end tests start it: ports of its own handed on to the launcher, a
runtime folder short enough for sockets, the devlog feed asked for, and
--launch waiting for every launcher that follows the first."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE = os.environ["ZB_SOURCE_DIR"]
WORK = os.path.join(os.environ["ZB_BINARY_DIR"], "tmp")
SERVICE = os.path.join(SOURCE, "testing", "local_service.py")
TEST_FEED = os.path.join(SOURCE, "testing", "devlog", "devlog.rss")
DEMO_FEED = os.path.join(SOURCE, "testing", "devlog", "demo.rss")


def wait_until(condition, seconds=60, what="the condition"):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Service:
    """local_service.py with its standard input on a pipe (closing it ends
    the service) and its ready record."""

    def __init__(self, state, *args):
        self.process = subprocess.Popen([sys.executable, SERVICE, "--state", state, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        self.ready = json.loads(line[len("ready "):]) if line.startswith("ready ") else None

    def get(self, path):
        context = ssl.create_default_context(cafile=self.ready["ca"])
        url = f"https://127.0.0.1:{self.ready['site_port']}{path}"
        with urllib.request.urlopen(url, context=context, timeout=30) as answer:
            return answer.read()

    def stop(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=60)
        self.process.stdout.close()
        self.process.stderr.close()
        return code


class LocalService(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="local-service-", dir=WORK)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_services_side_by_side_take_ports_of_their_own_and_hand_them_on(self):
        services = [Service(os.path.join(self.dir, f"state{i}")) for i in range(2)]
        try:
            for s in services:
                self.assertIsNotNone(s.ready, s.process.stderr.read().decode() if s.process.poll() is not None else "")
            self.assertNotEqual(services[0].ready["site_port"], services[1].ready["site_port"])
            for s in services:
                env = s.ready["env"]
                self.assertEqual(env["ZB_LOCAL_SERVICE_PORT"], str(s.ready["site_port"]))
                self.assertEqual(s.get("/en/devlog.rss")[:5], b"<?xml")
                # A folder right under /tmp of its own, whatever the state's depth.
                runtime = env["XDG_RUNTIME_DIR"]
                self.assertEqual(os.path.dirname(runtime), "/tmp")
                self.assertEqual(os.stat(runtime).st_mode & 0o777, 0o700)
        finally:
            codes = [s.stop() for s in services]
        self.assertEqual(codes, [0, 0])
        for s in services:
            self.assertFalse(os.path.exists(s.ready["env"]["XDG_RUNTIME_DIR"]))

    def test_a_taken_site_port_is_named_as_the_cause(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            s = Service(os.path.join(self.dir, "state"), "--site-port", str(held.getsockname()[1]))
            self.assertIsNone(s.ready)
            said = s.process.stderr.read().decode()
            self.assertEqual(s.stop(), 1)
        self.assertIn("site did not start - its port is taken", said)

    def test_the_site_serves_the_devlog_feed_asked_for_at_each_start(self):
        # One state folder, as make run keeps build/run from one start to the next.
        state = os.path.join(self.dir, "state")
        cases = [([], TEST_FEED), (["--devlog", DEMO_FEED], DEMO_FEED), ([], TEST_FEED)]
        for args, feed in cases:
            s = Service(state, *args)
            try:
                self.assertIsNotNone(s.ready)
                with open(feed, "rb") as f:
                    self.assertEqual(s.get("/en/devlog.rss"), f.read(), args)
            finally:
                s.stop()


# The stand-in launcher: a copy of sh, so that it is a program file of its
# own, as the launcher is. The first run starts the next one and ends, as a
# self-update does (`gated` once the test opens the gate); `orphan` leaves a
# process of another program behind instead (a browser the launcher opened,
# say). `noisy` says what the launcher says once its window is open, leaving
# a mark first, as a launcher and its successor would; `failing` ends as a
# launcher that cannot open its window, after much chatter.
LAUNCHER_SCRIPT = r"""
dir=$1
if [ "$2" = first ]; then
  echo $$ > "$dir/first.pid"
  code=5
  case "$3" in
    successor) "$0" -c "$ZB_SCRIPT" "$0" "$dir" next & ;;
    gated) read line < "$dir/gate"; "$0" -c "$ZB_SCRIPT" "$0" "$dir" next & ;;
    orphan) cat "$dir/hold" > /dev/null 2>&1 & echo $! > "$dir/orphan.pid" ;;
    noisy)
      echo "ready {\"noise\":1}"; echo "dbus-daemon: AccessDenied: Failed to set fd limit" >&2
      : > "$dir/open"; echo "the window is open" >&2; echo "the window is open" >&2; code=0 ;;
    failing)
      i=0; while [ $i -lt 100 ]; do echo "chatter $i" >&2; i=$((i + 1)); done
      echo "error while running the Zembrithal launcher: cannot open the display" >&2; code=101 ;;
  esac
  exit $code
fi
echo $$ > "$dir/next.pid"
read line < "$dir/hold"
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets > "$dir/bus.txt" 2>&1
exit 7
"""


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def pid_in(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


class Launch(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="local-launch-", dir=WORK)
        self.launcher = os.path.join(self.dir, "launcher")
        shutil.copy(shutil.which("sh"), self.launcher)
        os.mkfifo(os.path.join(self.dir, "hold"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def launch(self, mode, stdout=subprocess.DEVNULL, cwd=None):
        env = dict(os.environ, ZB_SCRIPT=LAUNCHER_SCRIPT)
        return subprocess.Popen([sys.executable, SERVICE, "--state", os.path.join(self.dir, "state"), "--launch",
                                 self.launcher, "-c", LAUNCHER_SCRIPT, self.launcher, self.dir, "first", mode],
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env, cwd=cwd)

    def ended(self, service):
        """Kills the service if it still runs; what it wrote to standard error."""
        if service.poll() is None:
            service.kill()
            service.wait()
        said = service.stderr.read().decode()
        service.stderr.close()
        return said

    def test_ends_with_the_launcher_that_replaced_the_first(self):
        service = self.launch("successor")
        try:
            wait_until(lambda: pid_in(os.path.join(self.dir, "next.pid")) is not None, what="the next launcher")
            first = pid_in(os.path.join(self.dir, "first.pid"))
            wait_until(lambda: not running(first), what="the end of the first launcher")
            # The next launcher lets go; it still has its Secret Service.
            with open(os.path.join(self.dir, "hold"), "w") as hold:
                hold.write("go\n")
            code = service.wait(timeout=60)
        finally:
            said = self.ended(service)
        self.assertEqual(code, 7, said)
        with open(os.path.join(self.dir, "bus.txt")) as f:
            self.assertIn("boolean true", f.read())

    def test_follows_a_launcher_that_started_and_ended_while_nobody_looked(self):
        # The supervisor is held still from before the next launcher starts
        # until after it has ended, as a busy machine may hold it.
        gate = os.path.join(self.dir, "gate")
        os.mkfifo(gate)
        service = self.launch("gated")
        try:
            wait_until(lambda: pid_in(os.path.join(self.dir, "first.pid")) is not None, what="the first launcher")
            first = pid_in(os.path.join(self.dir, "first.pid"))
            supervisor = parent_of(first)
            os.kill(supervisor, signal.SIGSTOP)
            try:
                with open(gate, "w") as g:
                    g.write("go\n")
                wait_until(lambda: pid_in(os.path.join(self.dir, "next.pid")) is not None, what="the next launcher")
                following = pid_in(os.path.join(self.dir, "next.pid"))
                wait_until(lambda: not running(first), what="the end of the first launcher")
                with open(os.path.join(self.dir, "hold"), "w") as hold:
                    hold.write("go\n")
                wait_until(lambda: not running(following), what="the end of the next launcher")
            finally:
                os.kill(supervisor, signal.SIGCONT)
            code = service.wait(timeout=60)
        finally:
            said = self.ended(service)
        self.assertEqual(code, 7, said)

    def test_does_not_wait_for_what_else_a_launcher_leaves_behind(self):
        service = self.launch("orphan")
        try:
            code = service.wait(timeout=60)
            orphan = pid_in(os.path.join(self.dir, "orphan.pid"))
            self.assertTrue(orphan is not None and running(orphan))
        finally:
            # Lets the orphan end.
            try:
                os.close(os.open(os.path.join(self.dir, "hold"), os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            said = self.ended(service)
        self.assertEqual(code, 5, said)

    def test_says_in_one_line_that_the_launcher_is_open_and_logs_the_rest(self):
        # Started from the folder above the state, as make run starts it in the checkout.
        service = self.launch("noisy", stdout=subprocess.PIPE, cwd=self.dir)
        try:
            first = service.stdout.readline()
            # Said once the launcher said its window is open, not before.
            self.assertTrue(os.path.exists(os.path.join(self.dir, "open")), first)
            out, said = service.communicate(timeout=60)
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()
        self.assertEqual(service.returncode, 0, said)
        lines = (first + out).decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        for part in ("open", "player@example.com", "hunter2", "Log: state/logs/launcher.log.", "window"):
            self.assertIn(part, lines[0])
        self.assertEqual(said, b"")
        # What the launcher, the bus and the keyring say goes to the log.
        with open(os.path.join(self.dir, "state", "logs", "launcher.log")) as f:
            logged = f.read()
        self.assertIn("Failed to set fd limit", logged)
        self.assertIn('ready {"noise":1}', logged)

    def test_a_launcher_that_fails_leaves_its_last_words_on_the_terminal(self):
        service = self.launch("failing", stdout=subprocess.PIPE, cwd=self.dir)
        try:
            out, said = service.communicate(timeout=60)
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()
        self.assertEqual(service.returncode, 101, said)
        # Never open, so nothing says it is.
        self.assertEqual(out, b"")
        said = said.decode()
        self.assertIn("exit code 101", said)
        self.assertIn("state/logs/launcher.log", said)
        self.assertIn("error while running the Zembrithal launcher: cannot open the display", said)
        self.assertIn("chatter 99", said)
        # The last lines, not the whole log.
        self.assertNotIn("chatter 0\n", said)


if __name__ == "__main__":
    unittest.main()
