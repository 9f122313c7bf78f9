#!/usr/bin/python3
"""The whole program over SFTP against OpenSSH's sshd on 127.0.0.1, side by side with
`curl -T sftp://` and rclone's sftp backend in the same run, alternating round by round.

Figures (min / median / max over --rounds):
  big       one 64 MiB file: the program from `ftpcourier-ctl upload` until the file is
            whole under its final name; curl and rclone: the whole command
  backlog   200 files of 20 KiB: the program from the write of CallBill.txt until the last
            file is whole, and from the first file's arrival to the last (the sending alone,
            without the import's wait for the billing file to settle); curl (all files on one
            connection) and rclone copy: the whole command; files/s
  client    the same backlog through the program's SFTP client alone (--driver: the transfer
            seam's session, no store, queue or window), with 1 and with --sessions sessions,
            from the first delivery after the logins to the last arrival

sshd runs with a configuration and host key of its own on a free port, serving only
internal-sftp, logged in as root with a key made for the run (so it needs root and
Debian's openssh-server, curl and rclone). Usage:

  sftp_bench.py --program APP:CTL [--driver DRIVER] [--sessions 2] [--rounds 3]
                [--files 200] [--size-mib 64] [--no-big]
"""
import argparse
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds, step=0.005):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(step)
    return False


def whole(path, size):
    try:
        return os.path.getsize(path) == size
    except OSError:
        return False


class Sshd:
    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        self.key = os.path.join(work, "id_ed25519")
        host_key = os.path.join(work, "host_ed25519")
        for path in (self.key, host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        keys = os.path.join(work, "authorized_keys")
        shutil.copy(self.key + ".pub", keys)
        os.chmod(work, 0o755)
        self.port = free_port()
        config = os.path.join(work, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1", "Port %d" % self.port, "HostKey " + host_key,
                "PidFile none", "UsePAM no", "StrictModes no", "PermitRootLogin prohibit-password",
                "AuthorizedKeysFile " + keys, "PasswordAuthentication no",
                "Subsystem sftp internal-sftp",
                "ForceCommand internal-sftp -d " + self.root, "LogLevel ERROR", ""]))
        os.makedirs("/run/sshd", exist_ok=True)
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                        stderr=subprocess.DEVNULL)
        if not wait_until(self.listening, 10):
            raise SystemExit("sshd did not start")

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False

    def clear(self):
        for name in os.listdir(self.root):
            os.unlink(os.path.join(self.root, name))

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Program:
    def __init__(self, app, ctl, sshd, work, sessions):
        self.work = os.path.join(work, "program")
        self.folder = os.path.join(self.work, "app") + "/"
        os.makedirs(self.folder)
        for path in (app, ctl):
            shutil.copy(path, self.folder)
        self.app = os.path.join(self.folder, os.path.basename(app))
        self.ctl = os.path.join(self.folder, os.path.basename(ctl))
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, "config"),
                        XDG_STATE_HOME=os.path.join(self.work, "state"),
                        QT_QPA_PLATFORM="offscreen",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.work, "no-bus"))
        self.run("queue", "init", self.folder)
        self.run("configure", "--server", "127.0.0.1", "--user", "root", "--port", str(sshd.port),
                 "--path", "", "--auto", "Y", "--protocol", "sftp", "--identity-file", sshd.key,
                 "--sessions", str(sessions))
        self.store = os.path.join(self.work, "config", "ftpcourier", "settings.db")
        self.process = subprocess.Popen([self.app], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.flag("FTP_OpenConnection") == "True", 30, 0.05):
            raise SystemExit("the program did not connect")

    def run(self, *args):
        subprocess.run([self.ctl, *args], env=self.env, check=True, stdout=subprocess.DEVNULL)

    def flag(self, key):
        try:
            with sqlite3.connect(self.store, timeout=5) as db:
                row = db.execute("SELECT value FROM settings WHERE application='KESSA_FTP' "
                                 "AND section='type' AND key=?", (key,)).fetchone()
                return row[0] if row else ""
        except sqlite3.Error:
            return ""

    def stop(self):
        self.run("stop")
        self.process.wait(20)


def timed(command):
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="APP:CTL")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--driver", help="the SFTP client alone (sftp_backlog_driver)")
    parser.add_argument("--sessions", type=int, default=2, help="the program's Sessions")
    parser.add_argument("--no-big", action="store_true", help="the backlog only")
    args = parser.parse_args()
    app, ctl = args.program.split(":")
    work = tempfile.mkdtemp(prefix="sftp-bench-", dir="/tmp")
    sshd = Sshd(work)
    program = Program(app, ctl, sshd, work, args.sessions)
    url = "sftp://root@127.0.0.1:%d%s/" % (sshd.port, sshd.root)
    curl = ["curl", "-s", "-S", "--insecure", "--key", sshd.key, "--pubkey", sshd.key + ".pub"]
    rclone = ["rclone", "--config", "/dev/null", "--sftp-host", "127.0.0.1", "--sftp-port",
              str(sshd.port), "--sftp-user", "root", "--sftp-key-file", sshd.key,
              "--sftp-set-modtime=false"]
    remote = ":sftp:" + sshd.root + "/"

    big_size = args.size_mib * MIB
    big = os.path.join(work, "big.wav")
    with open(big, "wb") as f:
        f.write(os.urandom(big_size))
    small_dir = os.path.join(work, "small")
    os.makedirs(small_dir)
    small = []
    for i in range(args.files):
        path = os.path.join(small_dir, "rec%04d.wav" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(20 * KIB))
        small.append(path)

    results = {}

    def add(name, value):
        results.setdefault(name, []).append(value)

    def client(sessions):
        out = subprocess.run([args.driver, "127.0.0.1", str(sshd.port), "root", sshd.key,
                              str(sessions), *small], check=True, capture_output=True, text=True)
        files, seconds = out.stdout.split()
        return int(files) / float(seconds)

    for _ in range(args.rounds):
        if args.no_big:
            break
        sshd.clear()
        started = time.monotonic()
        program.run("upload", big, "big.wav")
        if not wait_until(lambda: whole(os.path.join(sshd.root, "big.wav"), big_size), 120):
            raise SystemExit("the big file did not arrive")
        add(("big", "ftpcourier"), big_size / MIB / (time.monotonic() - started))
        sshd.clear()
        add(("big", "curl"), big_size / MIB / timed(curl + ["-T", big, url]))
        sshd.clear()
        add(("big", "rclone"), big_size / MIB / timed(rclone + ["copyto", big, remote + "big.wav"]))

    for _ in range(args.rounds):
        sshd.clear()
        # The last round's billing file is deleted only once it held still for 5 s, and a
        # new one waits for that: the round starts after it, as a real day's backlog would.
        claimed = os.path.join(program.folder, "CallBill.txt.claimed")
        if not wait_until(lambda: not os.path.exists(claimed), 30):
            raise SystemExit("the last round's billing file was never taken away")
        last = os.path.join(sshd.root, os.path.basename(small[-1]))
        started = time.monotonic()
        with open(os.path.join(program.folder, "CallBill.txt"), "w") as f:
            f.write("".join("%s,%s\r\n" % (p, os.path.basename(p)) for p in small))
        names = [os.path.join(sshd.root, os.path.basename(p)) for p in small]
        first = []

        def arrived():
            if not first and any(whole(n, 20 * KIB) for n in names[:8]):
                first.append(time.monotonic())
            return whole(last, 20 * KIB) and all(whole(n, 20 * KIB) for n in names)

        if not wait_until(arrived, 300, 0.002):
            raise SystemExit("the backlog did not arrive")
        ended = time.monotonic()
        add(("backlog", "ftpcourier"), args.files / (ended - started))
        add(("backlog from the first arrival", "ftpcourier"),
            (args.files - 1) / max(ended - first[0], 1e-6))
        sshd.clear()
        add(("backlog", "curl"), args.files / timed(curl + ["-T", "{" + ",".join(small) + "}", url]))
        sshd.clear()
        add(("backlog", "rclone"), args.files / timed(rclone + ["copy", small_dir, remote]))
        if args.driver:
            for sessions in sorted({1, args.sessions}):
                sshd.clear()
                add(("backlog", "client alone, %d session%s" % (sessions, "s" * (sessions > 1))),
                    client(sessions))

    program.stop()
    sshd.stop()
    shutil.rmtree(work, ignore_errors=True)
    print("| case | tool | min | median | max |")
    print("|---|---|---|---|---|")
    for (case, tool), values in results.items():
        unit = "MB/s" if case == "big" else "files/s"
        if case.startswith("backlog from"):
            case, unit = "backlog", "files/s from the first arrival"
        if tool == "ftpcourier":
            tool = "ftpcourier, %d session%s" % (args.sessions, "s" * (args.sessions > 1))
        print("| %s %s | %s | %.1f | %.1f | %.1f |" % (
            case, unit, tool, min(values), statistics.median(values), max(values)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
