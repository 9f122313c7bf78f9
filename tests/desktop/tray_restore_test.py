#!/usr/bin/python3
"""The real ftpcourier under Xvfb with an XEmbed tray host (trayer), optionally under a
window manager: it starts hidden with its icon in the tray, a double click on the icon
brings the window back in the normal state, minimizing hides it again (several rounds,
to catch a restore that the window manager's state changes undo), and
"ftpcourier-ctl stop" ends it with status 0. A screenshot is saved as an artifact.
With --second-start, a second start of the program takes the double click's place: it
must bring the window up from the tray (and, under a window manager, again once it was
minimized), say so and exit with status 0 while the first runs on.

Usage: tray_restore_test.py --app BIN --ctl BIN --artifacts DIR [--wm openbox] [--second-start]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CAPTION_PATTERN = r"^ftpcourier$"


class Failure(Exception):
    pass


def poll(what, predicate, timeout=10.0, interval=0.1, proc=None):
    """The first true value of PREDICATE; fails at the deadline, or at once when PROC,
    the process that is to bring the value about, has exited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if proc is not None and proc.poll() is not None:
            raise Failure("%s exited with status %d while waiting for %s"
                          % (os.path.basename(proc.args[0]), proc.returncode, what))
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


class Session:
    """Xvfb, the tray host, the window manager and the program, ended in reverse order."""

    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.procs = []
        self.env = dict(os.environ)
        # No D-Bus session: Qt then embeds its icon into the XEmbed tray host.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(tmp, "no-bus")
        self.env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
        self.env["XDG_STATE_HOME"] = os.path.join(tmp, "state")
        self.env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
        self.env["XDG_RUNTIME_DIR"] = os.path.join(tmp, "runtime")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env["LC_ALL"] = "en_US.UTF-8"
        self.env["LANG"] = "en_US.UTF-8"
        self.env["QT_QPA_PLATFORM"] = "xcb"
        self.env.pop("WAYLAND_DISPLAY", None)

    def spawn(self, argv, **kw):
        log = open(os.path.join(self.tmp, os.path.basename(argv[0]) + ".log"), "ab")
        proc = subprocess.Popen(argv, env=self.env, stdout=log, stderr=log,
                                start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def start_display(self):
        read_fd, write_fd = os.pipe()
        # -noreset: by default the server resets when its last client leaves, and a
        # client that connects during the reset (on a loaded machine) is refused.
        self.spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x600x24",
                    "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        poll("the display " + self.env["DISPLAY"], lambda: self.x("xprop", "-root", "-len", "0"))

    def x(self, *argv, check=False):
        result = subprocess.run(list(argv), env=self.env, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise Failure(" ".join(argv) + ": " + result.stderr.strip())
        return result.stdout.strip() if result.returncode == 0 else ""

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()


def window_ids(session, *search):
    return session.x("xdotool", "search", *search).split()


def shown_window(session):
    """The main window when it is mapped and not iconified, else None. The program may
    replace its native window on a restore, so it is looked up by its caption each time."""
    for window in window_ids(session, "--onlyvisible", "--name", CAPTION_PATTERN):
        if "_NET_WM_STATE_HIDDEN" not in session.x("xprop", "-id", window, "_NET_WM_STATE"):
            return window
    return None


def run(args, tmp):
    session = Session(args, tmp)
    try:
        session.start_display()
        if args.wm:
            wm = session.spawn([args.wm])
            # xprop also exits 0 when the property is missing, so look for its value.
            poll("the window manager", lambda: "window id" in session.x(
                "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), proc=wm)
        tray_host = session.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                   "request", "--height", "32", "--SetDockType", "true"])
        poll("the tray host", lambda: window_ids(session, "--name", "^panel$"), proc=tray_host)

        app_dir = os.path.join(tmp, "app")
        os.makedirs(os.path.join(app_dir, "log"))
        shutil.copy(args.app, app_dir)
        shutil.copy(args.ctl, app_dir)
        ctl = os.path.join(app_dir, "ftpcourier-ctl")
        subprocess.run([ctl, "queue", "init", app_dir], env=session.env, check=True)
        # Connecting on, to a port where nothing listens: the panel shows the attempts.
        subprocess.run([ctl, "configure", "--server", "127.0.0.1", "--user", "courier",
                        "--port", "9", "--auto", "Y"], env=session.env, check=True,
                       stdin=subprocess.DEVNULL)
        program = session.spawn([os.path.join(app_dir, "ftpcourier")], cwd=tmp)

        icon = poll("the tray icon", lambda: tray_icon(session), proc=program)
        poll("the tray icon to be mapped", lambda: viewable(session, icon))
        time.sleep(0.5)  # give a wrongly shown window the chance to appear
        if shown_window(session):
            raise Failure("the window was shown at start instead of staying in the tray")

        if args.second_start:
            second_start(session, app_dir, program, rounds=2 if args.wm else 1)
            rounds = 0
        else:
            # Without a window manager nothing can minimize or close the window from outside.
            rounds = 4 if args.wm else 1
        for n in range(rounds):
            double_click(session, icon)
            window = poll("the window after double click %d" % (n + 1),
                          lambda: shown_window(session))
            # It must stay up: a state change of the restore must not hide it again.
            time.sleep(0.7)
            if shown_window(session) != window:
                raise Failure("the restored window was hidden again (round %d)" % (n + 1))
            if n == 0:
                os.makedirs(args.artifacts, exist_ok=True)
                name = "tray-restore-%s.png" % (args.wm or "no-wm")
                session.x("import", "-window", "root", os.path.join(args.artifacts, name),
                          check=True)
            if n + 1 < rounds:
                # Alternately a minimize and a close request through the window manager
                # (what its buttons send; a key press such as Alt+F4 was lost now and then
                # on a loaded machine): the program turns the close into a minimize, and
                # both hide the window.
                if n % 2 == 0:
                    session.x("xdotool", "windowminimize", window, check=True)
                else:
                    session.x("wmctrl", "-i", "-c", hex(int(window)), check=True)
                poll("the window to hide (round %d)" % (n + 1),
                     lambda: not shown_window(session))

        subprocess.run([ctl, "stop"], env=session.env, check=True)
        try:
            status = program.wait(15)
        except subprocess.TimeoutExpired:
            raise Failure("ftpcourier did not exit after ftpcourier-ctl stop")
        if status != 0:
            raise Failure("ftpcourier exited with status %d" % status)
    except Failure as failure:
        raise Failure("%s\n%s" % (failure, describe_windows(session))) from None
    finally:
        session.close()


def second_start(session, app_dir, program, rounds):
    """ROUNDS second starts, each while the window is in the tray: the window comes up,
    the second one says so and leaves with 0, the first runs on."""
    for n in range(rounds):
        if n > 0:
            session.x("xdotool", "windowminimize", shown_window(session), check=True)
            poll("the window to hide before second start %d" % (n + 1),
                 lambda: not shown_window(session))
        second = subprocess.run([os.path.join(app_dir, "ftpcourier")], env=session.env,
                                capture_output=True, text=True, timeout=15)
        if second.returncode != 0:
            raise Failure("the second start exited with status %d" % second.returncode)
        expected = "ftpcourier: already running (pid %d); its window is shown; this one exits\n" \
            % program.pid
        if second.stderr != expected:
            raise Failure("the second start said %r, not %r" % (second.stderr, expected))
        window = poll("the window after second start %d" % (n + 1), lambda: shown_window(session))
        time.sleep(0.7)
        if shown_window(session) != window:
            raise Failure("the window shown by second start %d was hidden again" % (n + 1))
        if program.poll() is not None:
            raise Failure("the first instance ended after second start %d" % (n + 1))


def describe_windows(session):
    """What the X server says of the program's windows and the focus, for a failure."""
    if "DISPLAY" not in session.env:
        return "(no display)"
    lines = ["active window: " + session.x("xprop", "-root", "_NET_ACTIVE_WINDOW")]
    for window in window_ids(session, "--class", "ftpcourier"):
        lines.append("window %s %r: %s; %s; %s" % (
            hex(int(window)), session.x("xdotool", "getwindowname", window),
            session.x("xprop", "-id", window, "WM_STATE").replace("\n", " "),
            session.x("xprop", "-id", window, "_NET_WM_STATE"),
            "viewable" if viewable(session, window) else "not viewable"))
    return "\n".join(lines)


def viewable(session, window):
    return "IsViewable" in session.x("xwininfo", "-id", window)


def tray_icon(session):
    """The program's window embedded in the tray host's panel."""
    panels = window_ids(session, "--name", "^panel$")
    ours = set(window_ids(session, "--class", "ftpcourier"))
    for panel in panels:
        tree = session.x("xwininfo", "-children", "-id", panel) + "\n" + \
            session.x("xwininfo", "-tree", "-id", panel)
        for line in tree.splitlines():
            word = line.strip().split(" ", 1)[0]
            if word.startswith("0x") and str(int(word, 16)) in ours:
                return str(int(word, 16))
    return None


def double_click(session, icon):
    session.x("xdotool", "mousemove", "--window", icon, "8", "8", check=True)
    session.x("xdotool", "click", "--repeat", "2", "--delay", "80", "1", check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--wm")
    parser.add_argument("--second-start", action="store_true")
    args = parser.parse_args()
    for tool in ["Xvfb", "trayer", "xdotool", "xwininfo", "xprop", "import"] + \
            ([args.wm, "wmctrl"] if args.wm else []):
        if shutil.which(tool) is None:
            print("missing tool: %s (scripts/setup.sh installs it)" % tool, file=sys.stderr)
            return 1
    tmp = tempfile.mkdtemp(prefix="tray-restore-")
    try:
        run(args, tmp)
        print("ok")
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        for name in sorted(os.listdir(tmp)):
            if name.endswith(".log"):
                with open(os.path.join(tmp, name), errors="replace") as log:
                    print("--- %s\n%s" % (name, log.read()[-3000:]), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
