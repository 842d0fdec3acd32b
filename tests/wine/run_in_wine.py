"""Runs a Windows test program in a fresh Wine prefix with its own X display
and ends with the program's exit status (0: passed).

    python3 run_in_wine.py KEEPER_EXE PROGRAM_EXE [ARGUMENT ...]

KEEPER_EXE is the window probe (winprobe.exe), kept running in the prefix so
that process starts are fast. The program runs from a directory whose path
holds blanks inside the prefix's drive C:, with its output passed through.

Beside the program, "link fixture" holds application directories with a Unix
symbolic link at one component of their staging paths each, pointing into
"link fixture/outside": Windows programs cannot make links under Wine 8.0,
which shows these to them as folders with the reparse-point attribute.
"""

import os

import shutil
import sys

from winesession import WineSession


def make_link_fixture(fixture):
    outside = fixture / "outside"
    for name in ("journal", "tuvel.exe", "new/tuvel.exe", "new/datos.bin", "old/tuvel.exe"):
        (outside / name).parent.mkdir(parents=True, exist_ok=True)
        (outside / name).write_bytes(b"outside " + name.replace("/", "\\").encode())
    rows = {"app1": ("", "outside"), "app2": ("new", "outside/new"), "app3": ("old", "outside/old")}
    for app, (folder, target) in rows.items():
        staging = fixture / app / ".tuvelu-staging"
        (fixture / app).mkdir(parents=True, exist_ok=True)
        for inner in ("new", "old"):
            if folder and inner != folder:
                (staging / inner).mkdir(parents=True, exist_ok=True)
        (fixture / app / "tuvel.exe").write_bytes(b"app program")
        link = staging / folder if folder else staging
        link.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(os.path.relpath(fixture / target, link.parent), link)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    keeper, program, arguments = argv[1], argv[2], argv[3:]
    with WineSession(windows_version="win10", build=22000) as session:
        session.start(keeper)
        directory = session.drive_c / "Program Files" / "tuvelu tests"
        directory.mkdir(parents=True, exist_ok=True)
        copy = directory / program.rsplit("/", 1)[-1]
        shutil.copy2(program, copy)
        make_link_fixture(directory / "link fixture")
        result = session.run(copy, *arguments, timeout=600, cwd=directory)
        sys.stdout.buffer.write(result.stdout)
        sys.stdout.buffer.write(result.stderr)
        print(f"{copy.name} ended with status {result.returncode}")
        return result.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
