#!/usr/bin/python3
"""Idle cost of the running program with automatic connecting off: CPU time over a
measuring window (after a warm-up) and resident memory, read from /proc.

Usage: idle_cost.py --app BIN --ctl BIN [--seconds 60] [--platform offscreen|xcb]
Goals: under 0.2 % of one core, under 60 MB resident.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def memory_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--platform", default="offscreen")
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="idle-cost-")
    try:
        app_dir = os.path.join(tmp, "app")
        os.makedirs(app_dir)
        shutil.copy(args.app, app_dir)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_STATE_HOME=os.path.join(tmp, "state"),
                   QT_QPA_PLATFORM=args.platform, LC_ALL="en_US.UTF-8",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(tmp, "no-bus"))
        subprocess.run([args.ctl, "queue", "init", app_dir], env=env, check=True)
        subprocess.run([args.ctl, "configure", "--auto", "N"], env=env, check=True,
                       stdin=subprocess.DEVNULL)
        program = subprocess.Popen([os.path.join(app_dir, "ftpcourier")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(args.warmup)
            if program.poll() is not None:
                print("ftpcourier exited during the warm-up (status %d)" % program.returncode)
                return 1
            start_cpu, start = cpu_seconds(program.pid), time.monotonic()
            time.sleep(args.seconds)
            used, elapsed = cpu_seconds(program.pid) - start_cpu, time.monotonic() - start
            rss, peak = memory_kb(program.pid, "VmRSS"), memory_kb(program.pid, "VmHWM")
        finally:
            subprocess.run([args.ctl, "stop"], env=env)
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.send_signal(signal.SIGKILL)
                program.wait()
        share = 100.0 * used / elapsed
        print("idle CPU: %.3f s over %.1f s = %.3f %% of one core (goal < 0.2 %%)"
              % (used, elapsed, share))
        print("resident memory: %.1f MB now, %.1f MB peak (goal < 60 MB)"
              % (rss / 1024.0, peak / 1024.0))
        print("exit status after ftpcourier-ctl stop: %d" % program.returncode)
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
