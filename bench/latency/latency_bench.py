#!/usr/bin/python3
"""Backlogs of small files over a link with latency, side by side in one run.

vsftpd on 127.0.0.1 behind the delaying FTP proxy (../shared/tools/latproxy.py, or
--proxy PATH): every chunk waits RTT/2 each way, so every command that waits for its
reply costs one round trip. For each RTT (--rtts, default 0,20,80) and each round
(--rounds) every client sends the same --files files of 20 KiB into a fresh folder:

  program   bench/latency/backlog_driver: the program's FTP client, one session, the
            atomic delivery (partial name, SIZE, rename)
  curl      all files on one command line (one connection)
  lftp      mput (when installed)
  rclone    --transfers 4 (when installed)

Prints files/s (min / median / max) and, for the program and curl, round trips per file
(median seconds per file / RTT). Then one 64 MiB file at the largest RTT: MB/s for the
program and curl. Needs root (vsftpd switches to its own user, a user is added for the
run). Usage: latency_bench.py --driver BUILD/bench/latency/backlog_driver [--rounds 3]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

USER = "ftpcourier-bench"
PASSWORD = "pw-bench-0123456789"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def start_vsftpd(folder, home):
    port = free_port()
    conf = os.path.join(folder, "vsftpd.conf")
    os.makedirs(os.path.join(folder, "empty"), exist_ok=True)
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%d\n"
                "background=NO\nseccomp_sandbox=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
                "write_enable=YES\nchroot_local_user=YES\nallow_writeable_chroot=YES\n"
                "pam_service_name=vsftpd\nsecure_chroot_dir=%s/empty\nlocal_root=%s\n"
                "max_per_ip=0\nmax_clients=0\n" % (port, folder, home))
    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def start_proxy(proxy, upstream, rtt):
    port = free_port()
    proc = subprocess.Popen([sys.executable, proxy, "--listen", str(port), "--upstream",
                             str(upstream), "--rtt", str(rtt)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def timed(cmd, env=None):
    t0 = time.monotonic()
    r = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd[0], r.stderr.decode(errors="replace")[-300:]))
    return time.monotonic() - t0, r.stdout.decode()


def run_client(name, files, port, driver, folder):
    url = "ftp://127.0.0.1:%d/%s/" % (port, folder)
    if name == "program":
        env = dict(os.environ, FTP_PASSWORD=PASSWORD)
        # The driver's own clock starts after the login, as the program's backlog does.
        _, out = timed([driver, "127.0.0.1", str(port), USER, folder] + files, env)
        return float(out.split()[1])
    if name == "curl":
        return timed(["curl", "-s", "-S", "--ftp-pasv", "--user", USER + ":" + PASSWORD,
                      "-T", "{" + ",".join(files) + "}", url])[0]
    if name == "lftp":
        script = "set net:max-retries 1; mput -O %s %s" % (folder, " ".join(files))
        return timed(["lftp", "-u", USER + "," + PASSWORD, "-p", str(port), "-e",
                      script + "; quit", "127.0.0.1"])[0]
    if name == "rclone":
        remote = ":ftp,host=127.0.0.1,port=%d,user=%s,pass=%s:%s" % (
            port, USER, subprocess.run(["rclone", "obscure", PASSWORD], stdout=subprocess.PIPE)
            .stdout.decode().strip(), folder)
        return timed(["rclone", "copy", "--transfers", "4", os.path.dirname(files[0]), remote])[0]
    raise ValueError(name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--proxy", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   "../../../shared/tools/latproxy.py"))
    p.add_argument("--rtts", default="0,20,80")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--files", type=int, default=200)
    p.add_argument("--big-mib", type=int, default=64)
    a = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (vsftpd)")
    folder = tempfile.mkdtemp(prefix="latency-bench-")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    subprocess.run(["useradd", "-M", "-d", home, USER], stderr=subprocess.DEVNULL)
    subprocess.run(["chpasswd"], input=("%s:%s" % (USER, PASSWORD)).encode(), check=True)
    shutil.chown(home, USER)
    src = os.path.join(folder, "src")
    os.makedirs(src)
    files = []
    for i in range(a.files):
        path = os.path.join(src, "rec%04d.wav" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(20 * 1024))
        files.append(path)
    big = os.path.join(folder, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(a.big_mib << 20))
    os.chmod(folder, 0o755)
    clients = ["program", "curl"] + [c for c in ("lftp", "rclone") if shutil.which(c)]
    vsftpd, upstream = start_vsftpd(folder, home)
    runs = 0
    try:
        print("files/s for %d x 20 KiB, min / median / max of %d rounds" % (a.files, a.rounds))
        for rtt in [int(x) for x in a.rtts.split(",")]:
            proxy, port = start_proxy(a.proxy, upstream, rtt) if rtt else (None, upstream)
            try:
                rates = {c: [] for c in clients}
                for _ in range(a.rounds):
                    for c in clients:
                        runs += 1
                        target = "r%d" % runs
                        os.makedirs(os.path.join(home, target))
                        shutil.chown(os.path.join(home, target), USER)
                        rates[c].append(a.files / run_client(c, files, port, a.driver, target))
                for c in clients:
                    r = sorted(rates[c])
                    line = "  %3d ms  %-8s %7.2f / %7.2f / %7.2f" % (
                        rtt, c, r[0], statistics.median(r), r[-1])
                    if rtt and c in ("program", "curl"):
                        line += "   %.2f round trips per file" % (
                            1000.0 / statistics.median(r) / rtt)
                    print(line, flush=True)
                if rtt == max(int(x) for x in a.rtts.split(",")):
                    for c in ("program", "curl"):
                        runs += 1
                        target = "r%d" % runs
                        os.makedirs(os.path.join(home, target))
                        shutil.chown(os.path.join(home, target), USER)
                        s = run_client(c, [big], port, a.driver, target)
                        print("  %3d ms  %-8s %d MiB: %.1f MB/s" % (rtt, c, a.big_mib,
                                                                    a.big_mib * 1.048576 / s))
            finally:
                if proxy:
                    proxy.send_signal(signal.SIGTERM)
                    proxy.wait()
    finally:
        vsftpd.send_signal(signal.SIGTERM)
        vsftpd.wait()
        subprocess.run(["userdel", USER], stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
