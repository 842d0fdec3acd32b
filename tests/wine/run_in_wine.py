"""Runs a Windows test program in a fresh Wine prefix with its own X display
and ends with the program's exit status (0: passed).

    python3 run_in_wine.py KEEPER_EXE PROGRAM_EXE [ARGUMENT ...]

KEEPER_EXE is the window probe (winprobe.exe), kept running in the prefix so
that process starts are fast. The program runs from a directory whose path
holds blanks inside the prefix's drive C:, with its output passed through.
"""

import shutil
import sys

from winesession import WineSession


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
        result = session.run(copy, *arguments, timeout=600, cwd=directory)
        sys.stdout.buffer.write(result.stdout)
        sys.stdout.buffer.write(result.stderr)
        print(f"{copy.name} ended with status {result.returncode}")
        return result.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
