#!/usr/bin/python3
"""cmake --install into a fresh application folder (with a space in its path): the two
programs at its top, the icon, and desktop entries and a user unit that name the program
by the prefix given at install time, not the one configured; the entries pass Debian's
desktop-file-validate.

Usage: install_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="install-test-")
    try:
        prefix = os.path.join(tmp, "app folder")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        for program in ("ftpcourier", "ftpcourier-ctl"):
            path = os.path.join(prefix, program)
            check(os.access(path, os.X_OK), program + " is not at the top of the prefix")
        icon = os.path.join(prefix, "share/icons/hicolor/64x64/apps/ftpcourier.png")
        check(os.path.isfile(icon), "no icon")
        exec_line = 'Exec="%s/ftpcourier"' % prefix
        for entry in ("share/applications/ftpcourier.desktop",
                      "share/ftpcourier/autostart/ftpcourier.desktop"):
            with open(os.path.join(prefix, entry)) as f:
                text = f.read().splitlines()
            check(exec_line in text, "%s lacks %s" % (entry, exec_line))
            check("Icon=" + icon in text, entry + " names another icon")
            result = subprocess.run(["desktop-file-validate", os.path.join(prefix, entry)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            check(result.returncode == 0 and not result.stdout.strip(),
                  "%s fails desktop-file-validate: %s" % (entry, result.stdout.strip()))
        with open(os.path.join(prefix, "share/systemd/user/ftpcourier.service")) as f:
            unit = f.read().splitlines()
        for line in ('ExecStart="%s/ftpcourier"' % prefix, "Restart=on-failure",
                     "PartOf=graphical-session.target", "WantedBy=graphical-session.target"):
            check(line in unit, "the unit lacks " + line)
        print("ok")
        return 0
    except (AssertionError, subprocess.CalledProcessError) as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
