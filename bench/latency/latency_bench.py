#!/usr/bin/python3
"""Backlogs of small files over a link with latency, side by side in one run.

vsftpd on 127.0.0.1 behind the delaying FTP proxy (../shared/tools/latproxy.py, or
--proxy PATH): every chunk waits RTT/2 each way, so every command that waits for its
reply costs one round trip. For each RTT (--rtts, default 0,20,80) and each round
(--rounds) every client sends the same --files files of 20 KiB into a fresh folder:

  program   bench/latency/backlog_driver: the program's FTP client, one session, the
            atomic delivery (partial name, SIZE, rename)
  app1, app4  the whole program (--bin: the folder of ftpcourier and ftpcourier-ctl) with
            "Sessions" 1 and 4: the files queued, then from its start to the last arrival
            (its login included, as curl's); offscreen, in the client's namespace
  curl      all files on one command line (one connection)
  lftp      mput (when installed)
  rclone    --transfers 4 (when installed)

Prints files/s (min / median / max) and, for the program and curl, round trips per file
(median seconds per file / RTT). Then one 64 MiB file at the largest RTT: MB/s for the
program and curl; and (--tls-mib) one file over FTPS on 127.0.0.1 without delay, the
program against curl --ssl-reqd.

--link tunnel puts the latency into the packets instead (../shared/tools/tundelay.py
between two network namespaces, --netns CLIENT,SERVER, made when missing): vsftpd runs
in the server's, every client in the client's, and real TCP sees the round trip
(handshakes, slow start, the acknowledgements). Needs /dev/net/tun.

Needs root (vsftpd switches to its own user, a user is added for the run). Usage:
latency_bench.py --driver BUILD/bench/latency/backlog_driver [--rounds 3] [--link tunnel]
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
HOME = ""    # the server's home folder, set by main
BINDIR = ""  # the program's folder (--bin)
PASSWORD = "pw-bench-0123456789"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Link:
    """Where the clients run and the server listens: 127.0.0.1 (the proxy's), or the two
    ends of the packet-delaying tunnel."""

    def __init__(self, tunnel=None):
        self.tunnel = tunnel  # (client namespace, server namespace) or None
        self.host = "10.9.0.2" if tunnel else "127.0.0.1"

    def client(self, cmd):
        return ["ip", "netns", "exec", self.tunnel[0]] + cmd if self.tunnel else cmd

    def server(self, cmd):
        return ["ip", "netns", "exec", self.tunnel[1]] + cmd if self.tunnel else cmd


def wait_port(port, link=Link(), deadline=10.0):
    probe = "import socket; socket.create_connection((%r, %d), 0.5).close()" % (link.host, port)
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if link.tunnel:
            if subprocess.run(link.client(["/usr/bin/python3", "-c", probe]),
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
        else:
            try:
                socket.create_connection((link.host, port), 0.5).close()
                return
            except OSError:
                pass
        time.sleep(0.05)
    raise RuntimeError("nothing listens on %s:%d" % (link.host, port))


def start_vsftpd(folder, home, link=Link(), tls=None, name="vsftpd"):
    port = free_port()
    conf = os.path.join(folder, name + ".conf")
    os.makedirs(os.path.join(folder, "empty"), exist_ok=True)
    # In the server's namespace it listens on every address (the tunnel's comes and goes).
    listen = "" if link.tunnel else "listen_address=127.0.0.1\n"
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_ipv6=NO\n%slisten_port=%d\n"
                "background=NO\nseccomp_sandbox=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
                "write_enable=YES\nchroot_local_user=YES\nallow_writeable_chroot=YES\n"
                "pam_service_name=vsftpd\nsecure_chroot_dir=%s/empty\nlocal_root=%s\n"
                "max_per_ip=0\nmax_clients=0\n" % (listen, port, folder, home))
        if tls:
            f.write("ssl_enable=YES\nrsa_cert_file=%s\nrsa_private_key_file=%s\n"
                    "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n" % tls)
    proc = subprocess.Popen(link.server(["/usr/sbin/vsftpd", conf]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if not link.tunnel:
        try:
            wait_port(port)  # through the tunnel: once it is up
        except RuntimeError:
            stop(proc)
            raise
    return proc, port


def start_tunnel(tundelay, link, rtt):
    proc = subprocess.Popen(["/usr/bin/python3", tundelay, link.tunnel[0], link.tunnel[1],
                             str(rtt)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if proc.stdout.readline().strip() != b"ready":
        proc.wait()
        raise RuntimeError("tundelay.py did not start (root and /dev/net/tun?)")
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait()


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


def run_program(sessions, files, port, bindir, folder, link):
    """The real program with SESSIONS sessions: seconds from its start until every file is
    whole on the server under its name."""
    work = tempfile.mkdtemp(prefix="latency-app-")
    env = dict(os.environ, XDG_CONFIG_HOME=work + "/config", XDG_DATA_HOME=work + "/data",
               XDG_STATE_HOME=work + "/state", QT_QPA_PLATFORM="offscreen",
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + work + "/no-bus")
    ctl = os.path.join(bindir, "ftpcourier-ctl")
    app = work + "/data/ftpcourier"
    try:
        os.makedirs(app, mode=0o700)
        subprocess.run([ctl, "queue", "init", app], env=env, check=True)
        subprocess.run([ctl, "configure", "--server", link.host, "--user", USER,
                        "--password-stdin", "--port", str(port), "--path", "/" + folder,
                        "--auto", "Y", "--tls", "off", "--sessions", str(sessions)],
                       input=(PASSWORD + "\n").encode(), env=env, check=True)
        for f in files:
            subprocess.run([ctl, "queue", "add", app, f, os.path.basename(f)], env=env,
                           check=True)
        home = os.path.join(HOME, folder)
        want = {os.path.basename(f): os.path.getsize(f) for f in files}

        def arrived():
            try:
                names = os.listdir(home)
            except OSError:
                return False
            return len(names) == len(want) and all(
                n in want and os.path.getsize(os.path.join(home, n)) == want[n] for n in names)

        t0 = time.monotonic()
        proc = subprocess.Popen(link.client([os.path.join(bindir, "ftpcourier")]), env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not arrived():
                if proc.poll() is not None:
                    raise RuntimeError("ftpcourier ended early (status %d)" % proc.returncode)
                if time.monotonic() - t0 > 3600:
                    raise RuntimeError("ftpcourier: the backlog did not arrive within an hour")
                time.sleep(0.005)
            return time.monotonic() - t0
        finally:
            subprocess.run([ctl, "stop"], env=env, stdout=subprocess.DEVNULL)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_client(name, files, port, driver, folder, link=Link(), tls=False):
    host = link.host
    if name in ("app1", "app4"):
        return run_program(int(name[3:]), files, port, BINDIR, folder, link)
    url = "ftp://%s:%d/%s/" % (host, port, folder)
    if name == "program":
        env = dict(os.environ, FTP_PASSWORD=PASSWORD)
        if tls:
            env["FTP_TLS"] = "1"
        # The driver's own clock starts after the login, as the program's backlog does.
        _, out = timed(link.client([driver, host, str(port), USER, folder] + files), env)
        return float(out.split()[1])
    if name == "curl":
        return timed(link.client(["curl", "-s", "-S", "--ftp-pasv", "--user",
                                  USER + ":" + PASSWORD] + (["--ssl-reqd", "-k"] if tls else []) +
                                 ["-T", "{" + ",".join(files) + "}", url]))[0]
    if name == "lftp":
        script = "set net:max-retries 1; mput -O %s %s" % (folder, " ".join(files))
        return timed(link.client(["lftp", "-u", USER + "," + PASSWORD, "-p", str(port), "-e",
                                  script + "; quit", host]))[0]
    if name == "rclone":
        remote = ":ftp,host=%s,port=%d,user=%s,pass=%s:%s" % (
            host, port, USER, subprocess.run(["rclone", "obscure", PASSWORD],
                                             stdout=subprocess.PIPE).stdout.decode().strip(),
            folder)
        return timed(link.client(["rclone", "copy", "--transfers", "4",
                                  os.path.dirname(files[0]), remote]))[0]
    raise ValueError(name)


def fresh_folder(home, runs):
    target = "r%s" % runs
    os.makedirs(os.path.join(home, target))
    shutil.chown(os.path.join(home, target), USER)
    return target


def bench_tls(a, folder, home, big):
    """One big file over FTPS on 127.0.0.1: the program against curl --ssl-reqd."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    vsftpd, port = start_vsftpd(folder, home, tls=(cert, key), name="vsftpd-tls")
    try:
        rates = {"program": [], "curl": []}
        for i in range(a.rounds):
            for c in rates:
                s = run_client(c, [big], port, a.driver, fresh_folder(home, "tls%d%s" % (i, c)),
                               tls=True)
                rates[c].append(a.big_mib * 1.048576 / s)
        for c, r in rates.items():
            r.sort()
            print("    0 ms  %-8s %d MiB over FTPS: %.1f / %.1f / %.1f MB/s" % (
                c, a.big_mib, r[0], statistics.median(r), r[-1]), flush=True)
    finally:
        stop(vsftpd)


def main():
    global USER, HOME, BINDIR
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--bin", help="the folder of ftpcourier and ftpcourier-ctl (for app1, "
                                 "app4; default: the driver's build's bin/)")
    p.add_argument("--proxy", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   "../../../shared/tools/latproxy.py"))
    p.add_argument("--rtts", default="0,20,80")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--files", type=int, default=200)
    p.add_argument("--big-mib", type=int, default=64)
    p.add_argument("--user", default=USER, help="the login made for the run")
    p.add_argument("--clients", default="program,app1,app4,curl,lftp,rclone",
                   help="those installed of these")
    p.add_argument("--link", choices=("proxy", "tunnel"), default="proxy")
    p.add_argument("--netns", default="ftpcourier-bench-c,ftpcourier-bench-s")
    p.add_argument("--tundelay", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "../../../shared/tools/tundelay.py"))
    p.add_argument("--tls-mib", action="store_true",
                   help="also the big file over FTPS on 127.0.0.1")
    a = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (vsftpd)")
    USER = a.user
    BINDIR = a.bin or os.path.join(os.path.dirname(os.path.abspath(a.driver)), "../../bin")
    link = Link()
    made = []
    if a.link == "tunnel":
        link = Link(tuple(a.netns.split(",")))
        have = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE).stdout.decode()
        for ns in link.tunnel:
            if ns not in have.split():
                subprocess.run(["ip", "netns", "add", ns], check=True)
                made.append(ns)
    folder = tempfile.mkdtemp(prefix="latency-bench-")
    home = os.path.join(folder, "home")
    HOME = home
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
    clients = [c for c in a.clients.split(",")
               if c in ("program", "app1", "app4") or shutil.which(c)]
    vsftpd, upstream = start_vsftpd(folder, home, link)
    runs = 0
    try:
        print("files/s for %d x 20 KiB over the %s, min / median / max of %d rounds" % (
            a.files, a.link, a.rounds))
        for rtt in [int(x) for x in a.rtts.split(",")]:
            proxy, port = None, upstream
            if link.tunnel:
                proxy = start_tunnel(a.tundelay, link, rtt)
                wait_port(port, link)
            elif rtt:
                proxy, port = start_proxy(a.proxy, upstream, rtt)
            try:
                rates = {c: [] for c in clients}
                for _ in range(a.rounds):
                    for c in clients:
                        runs += 1
                        rates[c].append(a.files / run_client(c, files, port, a.driver,
                                                             fresh_folder(home, runs), link))
                for c in clients:
                    r = sorted(rates[c])
                    line = "  %3d ms  %-8s %7.2f / %7.2f / %7.2f" % (
                        rtt, c, r[0], statistics.median(r), r[-1])
                    if rtt and c in ("program", "curl", "lftp"):
                        line += "   %.2f round trips per file" % (
                            1000.0 / statistics.median(r) / rtt)
                    print(line, flush=True)
                if rtt == max(int(x) for x in a.rtts.split(",")):
                    big_rates = {"program": [], "curl": []}
                    for _ in range(a.rounds):
                        for c in big_rates:
                            runs += 1
                            s = run_client(c, [big], port, a.driver, fresh_folder(home, runs),
                                           link)
                            big_rates[c].append(a.big_mib * 1.048576 / s)
                    for c, r in big_rates.items():
                        r.sort()
                        print("  %3d ms  %-8s %d MiB: %.1f / %.1f / %.1f MB/s" % (
                            rtt, c, a.big_mib, r[0], statistics.median(r), r[-1]), flush=True)
            finally:
                if proxy:
                    stop(proxy)
        if a.tls_mib:
            bench_tls(a, folder, home, big)
    finally:
        stop(vsftpd)
        subprocess.run(["userdel", USER], stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)
        for ns in made:
            subprocess.run(["ip", "netns", "delete", ns])


if __name__ == "__main__":
    main()
