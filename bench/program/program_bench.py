#!/usr/bin/python3
"""The whole program against vsftpd on 127.0.0.1, side by side with curl and lftp in the
same run, alternating: one round runs every program under test, then curl, then lftp.

Figures (min / median / max over the rounds, and the median's ratio to the reference):
  backlog   N files of 20 KiB named in CallBill.txt: files/s from the first arrival to the
            last, and from the write of CallBill.txt to the last arrival (lftp mput in
            one session, curl with all files on one connection: the whole command)
  big       one 64 MiB and one 512 MiB file through `ftpcourier-ctl upload`: MB/s from
            the file's appearance on the server to its full size, CPU ms per MB
            (curl -T: the whole command)
  request   `ftpcourier-ctl upload` of a 20 KiB file until it is whole on the server,
            connected and idle (curl -T with its own connect)
  connect   start until "FTP_OpenConnection" reads "True" (curl: connect, login, list)
  stop      `ftpcourier-ctl stop` until the process has exited
  idle      connected and idle: CPU share of one core over --idle-seconds, and resident
            memory (VmRSS) at its end

The program sends each file under NAME.ftpcourier-part and renames it when whole: a file
counts as arrived when its final name has its full size; a big file's transfer time runs
from the partial file's appearance.

Needs Debian's vsftpd, curl and lftp (`apt-get install vsftpd curl lftp`), run as root
(vsftpd switches to its `ftp` user). Usage:

  program_bench.py --program NAME:APP:CTL [--program ...] [--rounds 5] [--backlog 1000]
                   [--backlog-seconds 60] [--sizes 64,512] [--idle-seconds 30]
                   [--only connect,request,big,backlog,idle]
                   [--platform offscreen|xcb]

With --platform xcb the program runs on the X server of DISPLAY (e.g. Xvfb with the
`trayer` tray host, where the window starts hidden in the tray, as on a desktop).

Several --program options compare builds (e.g. today's Release build and a new one) in
one run. A backlog round of a program stops after --backlog-seconds and reports the rate
reached so far.
"""
import argparse
import os
import random
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

# The program's window system: offscreen, or xcb for a real X server (DISPLAY) with a tray.
PLATFORM = "offscreen"
KIB = 1024
MIB = 1024 * 1024
SMALL = 20 * KIB


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    # The program takes ports up to 32767 only.
    for _ in range(100):
        port = random.randint(20000, 32767)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def wait_until(predicate, timeout, step=0.001):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def run_timed(argv, **kwargs):
    """Runs ARGV to its end: (wall seconds, CPU seconds of the child, exit status)."""
    start = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, kwargs.get("env", os.environ),
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return -1


class Vsftpd:
    def __init__(self, tmp):
        self.port = free_port()
        self.root = os.path.join(tmp, "ftproot")
        self.up = os.path.join(self.root, "up")
        empty = os.path.join(tmp, "vsftpd-empty")
        os.makedirs(self.up)
        os.makedirs(empty)
        shutil.chown(self.up, "ftp", "ftp")
        os.chmod(self.root, 0o555)  # vsftpd refuses a writable anonymous root
        conf = os.path.join(tmp, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
                "background=NO", "seccomp_sandbox=NO", "anonymous_enable=YES",
                "local_enable=NO", "write_enable=YES", "anon_upload_enable=YES",
                "anon_other_write_enable=YES", "no_anon_password=YES",
                "anon_root=" + self.root, "secure_chroot_dir=" + empty, "anon_umask=022",
                "xferlog_enable=NO", "max_clients=0", "max_per_ip=0", "pasv_enable=YES",
                "idle_session_timeout=600", "use_localtime=NO", ""]))
        self.process = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    return s.recv(64).startswith(b"220")
            except OSError:
                return False

        if not wait_until(listening, 10, 0.02):
            raise RuntimeError("vsftpd did not start")

    def url(self, name=""):
        return "ftp://127.0.0.1:%d/up/%s" % (self.port, name)

    def clear(self):
        for entry in os.scandir(self.up):
            os.unlink(entry.path)

    def whole(self, name, size):
        return file_size(os.path.join(self.up, name)) == size

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Program:
    """One program under test: its own application folder and settings store."""

    def __init__(self, name, app, ctl, tmp, server):
        self.name, self.server = name, server
        self.dir = os.path.join(tmp, "app-" + name)
        self.config = os.path.join(tmp, "config-" + name)
        os.makedirs(self.dir)
        shutil.copy(app, self.dir)
        shutil.copy(ctl, self.dir)
        self.app = os.path.join(self.dir, os.path.basename(app))
        self.ctlPath = os.path.join(self.dir, os.path.basename(ctl))
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config, QT_QPA_PLATFORM=PLATFORM,
                        LC_ALL="C.UTF-8",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(tmp, "no-bus"))
        self.ctl("queue", "init", self.dir)
        subprocess.run([self.ctlPath, "configure", "--server", "127.0.0.1", "--user",
                        "anonymous", "--password-stdin", "--port", str(server.port),
                        "--path", "/up", "--auto", "Y"], env=self.env, check=True,
                       input=b"bench@example.org", stdout=subprocess.DEVNULL)
        self.store = os.path.join(self.config, "ftpcourier", "settings.db")
        self.process = None

    def ctl(self, *args):
        subprocess.run([self.ctlPath, *args], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def flag(self, key):
        db = sqlite3.connect("file:%s?mode=ro" % self.store, uri=True, timeout=5)
        try:
            row = db.execute("SELECT value FROM settings WHERE application='KESSA_FTP' COLLATE"
                             " NOCASE AND section='type' COLLATE NOCASE AND key=? COLLATE"
                             " NOCASE", (key,)).fetchone()
            return row[0] if row else None
        finally:
            db.close()

    def connected(self):
        return self.flag("FTP_OpenConnection") == "True"

    def start(self):
        """Starts the program; seconds until it reports the connection."""
        self.ctl("set", "KESSA_FTP", "type", "FTP_OpenConnection", "False")
        start = time.monotonic()
        self.process = subprocess.Popen([self.app], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_until(self.connected, 30):
            raise RuntimeError(self.name + ": not connected after 30 s")
        return time.monotonic() - start

    def stop(self):
        """Orders the exit; seconds until the process has ended."""
        start = time.monotonic()
        self.ctl("stop")
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RuntimeError(self.name + ": no exit 30 s after the stop order")
        elapsed = time.monotonic() - start
        self.process = None
        return elapsed

    def ensure_running(self):
        if self.process is None:
            self.start()

    def kill(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            self.process = None


def make_file(path, size):
    block = random.Random(size).randbytes(MIB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, MIB)])
            left -= MIB


def summary(values):
    return min(values), statistics.median(values), max(values)


class Results:
    def __init__(self):
        self.rows = {}  # (figure, who) -> values

    def add(self, figure, who, value):
        self.rows.setdefault((figure, who), []).append(value)
        print("  %-28s %-10s %10.3f" % (figure, who, value), flush=True)

    def report(self, figures, programs):
        print("\n%-28s %-10s %10s %10s %10s %8s %8s" %
              ("figure", "who", "min", "median", "max", "vs curl", "vs lftp"))
        for figure, higher_better in figures:
            refs = {}
            for ref in ("curl", "lftp"):
                if (figure, ref) in self.rows:
                    refs[ref] = statistics.median(self.rows[(figure, ref)])
            for who in programs + ["curl", "lftp"]:
                values = self.rows.get((figure, who))
                if not values:
                    continue
                lo, med, hi = summary(values)
                ratios = []
                for ref in ("curl", "lftp"):
                    if ref in refs and who not in ("curl", "lftp") and refs[ref] and med:
                        ratios.append("%8.3f" % (med / refs[ref] if higher_better
                                                 else refs[ref] / med))
                    else:
                        ratios.append("%8s" % "")
                print("%-28s %-10s %10.3f %10.3f %10.3f %s" % (figure, who, lo, med, hi,
                                                             " ".join(ratios)))
        print("(ratios: the program's median as a share of the reference's; above 1 is "
              "better than the reference)")


def bench_backlog(args, tmp, server, programs, results):
    local = os.path.join(tmp, "backlog")
    os.makedirs(local, exist_ok=True)
    names = ["b%04d.wav" % i for i in range(args.backlog)]
    for name in names:
        path = os.path.join(local, name)
        if not os.path.exists(path):
            make_file(path, SMALL)
    figure = "backlog %dx20KiB files/s" % args.backlog
    whole = "backlog %d from write files/s" % args.backlog

    # Names only, every 10 ms: a stat of every file at a finer pace slows the server's own
    # work in the folder. Under its final name a file is whole (the partial name ends in
    # ".ftpcourier-part"); a build without atomic uploads may have one file in flight.
    def arrived():
        return sum(1 for name in os.listdir(server.up) if name.endswith(".wav"))

    for round_ in range(args.rounds):
        print("backlog round %d" % (round_ + 1), flush=True)
        for program in programs:
            program.ensure_running()
            server.clear()
            bill = os.path.join(program.dir, "CallBill.txt")
            # The last round's claimed file goes once it has settled (5 s unchanged); a new
            # billing file waits for that, which is not what this figure is about.
            if not wait_until(lambda: not os.path.exists(bill + ".claimed"), 30, 0.01):
                raise RuntimeError(program.name + ": the claimed billing file stays")
            with open(bill + ".tmp", "w") as f:
                for name in names:
                    f.write("%s,%s\r\n" % (os.path.join(local, name), name))
            written = time.monotonic()
            os.rename(bill + ".tmp", bill)
            if not wait_until(lambda: arrived() > 0, 30, 0.002):
                raise RuntimeError(program.name + ": no file of the backlog arrived")
            first = time.monotonic()
            deadline = first + args.backlog_seconds
            count = 1
            while count < len(names) and time.monotonic() < deadline:
                time.sleep(0.01)
                count = arrived()
            elapsed = time.monotonic() - first
            results.add(figure, program.name, (count - 1) / elapsed if elapsed > 0 else 0)
            # The whole of it, as the companion sees it: from the billing file's write.
            results.add(whole, program.name, count / (time.monotonic() - written))
            if count == len(names):
                short = [n for n in names if file_size(os.path.join(server.up, n)) != SMALL]
                if short:
                    raise RuntimeError("%s: %d files arrived short" % (program.name, len(short)))
            if count < len(names):
                # What is left of the queue goes with a restart.
                program.kill()
                for suffix in ("", "-wal", "-shm"):
                    queue = os.path.join(program.dir, "FTPmdb.Data" + suffix)
                    if os.path.exists(queue):
                        os.unlink(queue)
                program.ctl("queue", "init", program.dir)
                for leftover in ("CallBill.txt", "CallBill.txt.claimed"):
                    if os.path.exists(os.path.join(program.dir, leftover)):
                        os.unlink(os.path.join(program.dir, leftover))
                program.ctl("delete", "Velto FTP Client", "Settings", "oldDataRom")
                program.ctl("delete", "Velto FTP Client", "Settings", "NowDataRom")
        server.clear()
        argv = ["/usr/bin/curl", "-s", "-S"]
        for name in names:
            argv += ["-T", os.path.join(local, name), server.url()]
        wall, _, status = run_timed(argv)
        if status != 0:
            raise RuntimeError("curl backlog failed")
        results.add(figure, "curl", len(names) / wall)
        results.add(whole, "curl", len(names) / wall)
        server.clear()
        script = "set cmd:fail-exit yes; open -u anonymous,x -p %d 127.0.0.1; cd up; lcd %s; " \
                 "mput %s; quit" % (server.port, local, " ".join(names))
        wall, _, status = run_timed(["/usr/bin/lftp", "-c", script])
        if status != 0:
            raise RuntimeError("lftp backlog failed")
        results.add(figure, "lftp", len(names) / wall)
        results.add(whole, "lftp", len(names) / wall)
    server.clear()
    return [(figure, True), (whole, True)]


def bench_big(args, tmp, server, programs, results):
    figures = []
    for mib in args.sizes:
        size = mib * MIB
        path = os.path.join(tmp, "big-%d.bin" % mib)
        make_file(path, size)
        speed, cpu = "%d MiB MB/s" % mib, "%d MiB CPU ms/MB" % mib
        figures += [(speed, True), (cpu, False)]
        for round_ in range(args.rounds):
            print("%d MiB round %d" % (mib, round_ + 1), flush=True)
            for program in programs:
                program.ensure_running()
                server.clear()
                name = "big-%d-%s-%d.bin" % (mib, program.name, round_)
                remote = os.path.join(server.up, name)
                partial = remote + ".ftpcourier-part"
                cpu0 = cpu_seconds(program.process.pid)
                program.ctl("upload", path, name)
                if not wait_until(lambda: file_size(partial) >= 0 or file_size(remote) >= 0,
                                  30, 0.0005):
                    raise RuntimeError(program.name + ": the big file never appeared")
                first = time.monotonic()
                if not wait_until(lambda: file_size(remote) == size, 600, 0.0005):
                    raise RuntimeError(program.name + ": the big file never completed")
                elapsed = time.monotonic() - first
                used = cpu_seconds(program.process.pid) - cpu0
                results.add(speed, program.name, size / elapsed / 1e6)
                results.add(cpu, program.name, used * 1000 / (size / 1e6))
            server.clear()
            wall, used, status = run_timed(["/usr/bin/curl", "-s", "-S", "-T", path,
                                            server.url("big.bin")])
            if status != 0:
                raise RuntimeError("curl upload failed")
            results.add(speed, "curl", size / wall / 1e6)
            results.add(cpu, "curl", used * 1000 / (size / 1e6))
            server.clear()
            script = "open -u anonymous,x -p %d 127.0.0.1; cd up; put %s -o big.bin; quit" % (
                server.port, path)
            wall, used, status = run_timed(["/usr/bin/lftp", "-c", script])
            if status != 0:
                raise RuntimeError("lftp upload failed")
            results.add(speed, "lftp", size / wall / 1e6)
            results.add(cpu, "lftp", used * 1000 / (size / 1e6))
        os.unlink(path)
        server.clear()
    return figures


def bench_request(args, tmp, server, programs, results):
    path = os.path.join(tmp, "request.wav")
    make_file(path, SMALL)
    figure = "request to arrival ms"
    samples = max(args.rounds, 10)
    for round_ in range(samples):
        for program in programs:
            program.ensure_running()
            # A random phase against the program's timers.
            time.sleep(random.uniform(0.2, 1.2))
            name = "req-%s-%d.wav" % (program.name, round_)
            start = time.monotonic()
            program.ctl("upload", path, name)
            if not wait_until(lambda: server.whole(name, SMALL), 30, 0.0005):
                raise RuntimeError(program.name + ": the requested file never arrived")
            results.add(figure, program.name, (time.monotonic() - start) * 1000)
        wall, _, status = run_timed(["/usr/bin/curl", "-s", "-S", "-T", path,
                                     server.url("req-curl.wav")])
        if status != 0:
            raise RuntimeError("curl upload failed")
        results.add(figure, "curl", wall * 1000)
    server.clear()
    return [(figure, False)]


def bench_connect_and_stop(args, tmp, server, programs, results):
    connect, stop = "start to connected ms", "stop order to exit ms"
    for round_ in range(args.rounds):
        for program in programs:
            program.kill()
            results.add(connect, program.name, program.start() * 1000)
            time.sleep(random.uniform(0.2, 1.2))
            results.add(stop, program.name, program.stop() * 1000)
        wall, _, status = run_timed(["/usr/bin/curl", "-s", "-S", "-l", server.url()])
        if status != 0:
            raise RuntimeError("curl list failed")
        results.add(connect, "curl", wall * 1000)
    return [(connect, False), (stop, False)]


def memory_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def bench_idle(args, tmp, server, programs, results):
    share, memory = "idle connected CPU %", "idle connected RSS MB"
    for round_ in range(min(args.rounds, 3)):
        print("idle round %d" % (round_ + 1), flush=True)
        for program in programs:
            program.kill()
            program.start()
            time.sleep(5)  # past start-up
            cpu0, start = cpu_seconds(program.process.pid), time.monotonic()
            time.sleep(args.idle_seconds)
            used = cpu_seconds(program.process.pid) - cpu0
            results.add(share, program.name, 100 * used / (time.monotonic() - start))
            results.add(memory, program.name, memory_mb(program.process.pid))
    return [(share, False), (memory, False)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True,
                        help="NAME:APP:CTL, the program and its ftpcourier-ctl")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--backlog", type=int, default=1000)
    parser.add_argument("--backlog-seconds", type=float, default=60)
    parser.add_argument("--sizes", default="64,512")
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--only", default="backlog,big,request,connect,idle")
    parser.add_argument("--platform", default="offscreen",
                        help="offscreen, or xcb with DISPLAY naming an X server with a tray host")
    args = parser.parse_args()
    global PLATFORM
    PLATFORM = args.platform
    args.sizes = [int(s) for s in args.sizes.split(",") if s]
    for tool in ("/usr/sbin/vsftpd", "/usr/bin/curl", "/usr/bin/lftp"):
        if not os.path.exists(tool):
            print("missing %s: apt-get install vsftpd curl lftp" % tool)
            return 2

    tmp = tempfile.mkdtemp(prefix="program-bench-")
    os.chmod(tmp, 0o755)
    server = Vsftpd(tmp)
    programs = []
    try:
        for spec in args.program:
            name, app, ctl = spec.split(":")
            programs.append(Program(name, app, ctl, tmp, server))
        results, figures = Results(), []
        only = args.only.split(",")
        if "connect" in only:
            figures += bench_connect_and_stop(args, tmp, server, programs, results)
        if "request" in only:
            figures += bench_request(args, tmp, server, programs, results)
        if "big" in only:
            figures += bench_big(args, tmp, server, programs, results)
        if "backlog" in only:
            figures += bench_backlog(args, tmp, server, programs, results)
        if "idle" in only:
            figures += bench_idle(args, tmp, server, programs, results)
        print("\nserver: vsftpd on 127.0.0.1, anonymous, passive mode; program: " + PLATFORM)
        results.report(figures, [p.name for p in programs])
        return 0
    finally:
        for program in programs:
            if program.process is not None:
                try:
                    program.stop()
                except RuntimeError:
                    program.kill()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
