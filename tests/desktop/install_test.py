#!/usr/bin/python3
"""cmake --install into a fresh prefix (with a space in its path): the GNUInstallDirs tree
the Debian package is made of, and nothing else: the programs in bin/, the man pages, the
icon by its theme name, desktop entries and a user unit that name the program by the
prefix given at install time (not the one configured), the autostart entry where a user
can enable it but not in etc/xdg/autostart, AppStream metainfo that appstreamcli
accepts. The entries pass desktop-file-validate and the man pages man's own checks.

Usage: install_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

METAINFO = "share/metainfo/org.example.ftpcourier.metainfo.xml"
EXPECTED = {
    "bin/ftpcourier",
    "bin/ftpcourier-ctl",
    "share/man/man1/ftpcourier.1",
    "share/man/man1/ftpcourier-ctl.1",
    "share/icons/hicolor/64x64/apps/ftpcourier.png",
    "share/icons/hicolor/scalable/apps/ftpcourier.svg",
    "share/applications/ftpcourier.desktop",
    "share/ftpcourier/autostart/ftpcourier.desktop",
    "lib/systemd/user/ftpcourier.service",
    METAINFO,
    "share/doc/ftpcourier/README.md",
    "share/doc/ftpcourier/LICENSE",
}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def quiet(argv):
    """Runs ARGV; its status and everything it printed."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout.strip()


def installed_files(prefix):
    found = set()
    for folder, _, files in os.walk(prefix):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), prefix))
    return found


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="install-test-")
    try:
        prefix = os.path.join(tmp, "app folder")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        found = installed_files(prefix)
        check(found == EXPECTED, "installed: missing %s, unexpected %s"
              % (sorted(EXPECTED - found), sorted(found - EXPECTED)))
        for program in ("bin/ftpcourier", "bin/ftpcourier-ctl"):
            check(os.access(os.path.join(prefix, program), os.X_OK), program + " is not executable")
        exec_line = 'Exec="%s/bin/ftpcourier"' % prefix
        for entry in ("share/applications/ftpcourier.desktop",
                      "share/ftpcourier/autostart/ftpcourier.desktop"):
            with open(os.path.join(prefix, entry)) as f:
                text = f.read().splitlines()
            check(exec_line in text, "%s lacks %s" % (entry, exec_line))
            check("Icon=ftpcourier" in text, entry + " does not name the icon by its theme name")
            check(not any(line.startswith("Path=") for line in text),
                  entry + " sets a working folder")
            status, said = quiet(["desktop-file-validate", os.path.join(prefix, entry)])
            check(status == 0 and not said, "%s fails desktop-file-validate: %s" % (entry, said))
        with open(os.path.join(prefix, "lib/systemd/user/ftpcourier.service")) as f:
            unit = f.read().splitlines()
        for line in ('ExecStart="%s/bin/ftpcourier"' % prefix, "Restart=on-failure",
                     "PartOf=graphical-session.target", "WantedBy=graphical-session.target",
                     "Documentation=man:ftpcourier(1)"):
            check(line in unit, "the unit lacks " + line)
        for page in ("ftpcourier.1", "ftpcourier-ctl.1"):
            path = os.path.join(prefix, "share/man/man1", page)
            # As lintian checks them: what groff says on stderr while formatting.
            result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                                     path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True, env=dict(os.environ, MANWIDTH="80"))
            check(result.returncode == 0 and not result.stderr.strip(),
                  "man %s: %s" % (page, result.stderr.strip()))
        status, said = quiet(["appstreamcli", "validate", "--no-net", "--pedantic",
                              os.path.join(prefix, METAINFO)])
        check(status == 0, "appstreamcli validate: " + said)
        print("ok")
        return 0
    except (AssertionError, subprocess.CalledProcessError) as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
