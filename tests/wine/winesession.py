"""A Wine prefix with its own X display, for running the Windows build.

`WineSession` makes a fresh prefix, starts its own Xvfb, prepares the prefix
the way the updater needs it (fonts, unmanaged windows, the Windows version
and build), keeps one long-lived program running in the prefix so that
further process starts are fast, and tears all of it down by process id.
Everything is Python's standard library plus the Wine, Xvfb and ImageMagick
programs.

Two kinds of Wine run the programs (`wine_from_environment`):
- `HostWine64`: the host's wine64, 64-bit prefix under /tmp; the x86_64 build.
- `ChrootWine32`: 32-bit Wine inside a Debian i386 root whose programs the
  kernel hands to QEMU's user-mode emulator (scripts/i686-emulation.sh sets
  that up and names the root in TUVELU_I686_ROOT); 32-bit prefix under the
  root's /tmp; the i686 release. The tests reach the prefix's files through
  the root, and the Wine processes see the same files under the root's own
  paths.
"""

import os
import shutil
import subprocess
import tempfile
import time
import zlib
import struct
from pathlib import Path, PureWindowsPath

WINE_FONTS = Path("/usr/share/wine/fonts")
SCREEN_WIDTH, SCREEN_HEIGHT = 1024, 768
CURRENT_VERSION_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"


class WineSessionError(RuntimeError):
    pass


class HostWine64:
    """The host's 64-bit Wine."""

    architecture = "win64"
    temp_dir = Path("/tmp")

    def __init__(self):
        self.loader = "/usr/lib/wine/wine64"
        self.server = "/usr/lib/wine/wineserver64"

    def environment(self, variables):
        environment = dict(os.environ, **variables)
        environment.pop("WAYLAND_DISPLAY", None)
        return environment

    def command(self, program, args, env, cwd):
        """(argv, environment, working directory) of a Wine or Wine tool run."""
        return [program, *args], env, cwd

    def path(self, host_path):
        """A host path as the Wine processes see it."""
        return str(host_path)


class ChrootWine32:
    """32-bit Wine in a Debian i386 root, run through QEMU user-mode emulation."""

    architecture = "win32"

    def __init__(self, root):
        self.root = Path(root)
        self.temp_dir = self.root / "tmp"
        self.loader = "/usr/lib/wine/wine"
        self.server = "/usr/lib/wine/wineserver32"
        if not (self.root / self.loader.lstrip("/")).exists():
            raise WineSessionError(f"no 32-bit Wine in {self.root}")

    def environment(self, variables):
        # Only what the run needs crosses into the root; the host's PATH and
        # library settings mean nothing there.
        return dict(variables, PATH="/usr/local/bin:/usr/bin:/bin", HOME="/root")

    def command(self, program, args, env, cwd):
        inside_cwd = self.path(cwd) if cwd is not None else "/"
        settings = [f"{name}={value}" for name, value in env.items()]
        return (["chroot", str(self.root), "/usr/bin/env", "-i", "-C", inside_cwd, *settings,
                 program, *args], {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, None)

    def path(self, host_path):
        path = Path(host_path)
        try:
            return "/" + str(path.resolve().relative_to(self.root.resolve()))
        except ValueError:
            raise WineSessionError(f"{path} is outside the root {self.root}") from None


def wine_from_environment():
    """ChrootWine32 when TUVELU_WINE_ARCH is win32 (the root from
    TUVELU_I686_ROOT), otherwise HostWine64."""
    if os.environ.get("TUVELU_WINE_ARCH", "win64") == "win32":
        root = os.environ.get("TUVELU_I686_ROOT")
        if not root:
            raise WineSessionError("TUVELU_I686_ROOT is not set: run under "
                                   "scripts/i686-emulation.sh run")
        return ChrootWine32(root)
    return HostWine64()


class Screenshot:
    """The whole X screen as 8-bit RGB, read by pixel."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.rgb[offset:offset + 3])

    def crop(self, left, top, right, bottom):
        """The part of the screen inside the rectangle (right and bottom
        excluded), clipped to the screen."""
        left, top = max(left, 0), max(top, 0)
        right, bottom = min(right, self.width), min(bottom, self.height)
        rows = [self.rgb[(y * self.width + left) * 3:(y * self.width + right) * 3]
                for y in range(top, bottom)]
        return Screenshot(right - left, bottom - top, b"".join(rows))

    def save_png(self, path):
        raw = b"".join(b"\x00" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
                       for y in range(self.height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        Path(path).write_bytes(
            b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


class WineSession:
    def __init__(self, windows_version="win10", build=22000, wine=None):
        self.wine = wine or wine_from_environment()
        self.windows_version = windows_version
        self.initial_build = build
        self.root = None
        self.prefix = None
        self.display = None
        self._xvfb = None
        self._keeper = None
        self.env = None

    # ------------------------------------------------------------ lifetime

    def start(self, keeper_exe):
        """keeper_exe: a Windows program that runs until killed, given "keep"."""
        self.root = Path(tempfile.mkdtemp(prefix="tuvelu-wine-", dir=self.wine.temp_dir))
        self.prefix = self.root / "prefix"
        try:
            self._start_xvfb()
            self.env = self.wine.environment(dict(
                WINEPREFIX=self.wine.path(self.root) + "/prefix",
                WINEARCH=self.wine.architecture,
                WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=",
                DISPLAY=self.display,
                LANG="C.UTF-8",
                LC_ALL="C.UTF-8",
            ))
            self._run(self._wine("wineboot", "-i"), timeout=600)
            fonts = self.prefix / "drive_c" / "windows" / "Fonts"
            fonts.mkdir(parents=True, exist_ok=True)
            for font in WINE_FONTS.iterdir():
                shutil.copy2(font, fonts / font.name)
            # From here on one program stays in the prefix, which makes every
            # further process start several times faster.
            keeper_dir = self.drive_c / "tuvelu-tests"
            keeper_dir.mkdir(parents=True, exist_ok=True)
            keeper = keeper_dir / Path(keeper_exe).name
            shutil.copy2(keeper_exe, keeper)
            args, env, _ = self.wine.command(self.wine.loader, [self.wine.path(keeper), "keep"],
                                             self.env, None)
            self._keeper = subprocess.Popen(
                args, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Without a window manager, managed windows lose their title bars
            # and closing a box stalls.
            self.reg_add(r"HKCU\Software\Wine\X11 Driver", "Managed", "REG_SZ", "N")
            self.set_windows_version(self.windows_version, self.initial_build)
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        if self.env is not None and self.prefix is not None and self.prefix.exists():
            for option in ("-k", "-w"):
                args, env, _ = self.wine.command(self.wine.server, [option], self.env, None)
                subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=120, check=False)
        if self._keeper is not None:
            try:
                self._keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._keeper.kill()
                self._keeper.wait()
            self._keeper = None
        if self._xvfb is not None:
            self._xvfb.terminate()
            try:
                self._xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
                self._xvfb.wait()
            self._xvfb = None
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp", "-br", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = None
            number = b""
            while not number.endswith(b"\n"):
                piece = os.read(read_end, 16)
                if not piece:
                    raise WineSessionError("Xvfb ended before it named its display")
                number += piece
            self.display = ":" + number.decode().strip()
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)

    # ------------------------------------------------------------ paths

    @property
    def drive_c(self):
        return self.prefix / "drive_c"

    def windows_path(self, unix_path):
        """C: path of a file or directory inside the prefix's drive_c."""
        relative = Path(unix_path).resolve().relative_to(self.drive_c.resolve())
        return str(PureWindowsPath("C:\\", *relative.parts))

    # ------------------------------------------------------------ processes

    def _wine(self, *args):
        """Arguments of a run of the Wine loader."""
        return [self.wine.loader, *map(str, args)]

    def _run(self, args, timeout):
        result = self._run_to_files(args, timeout=timeout, cwd=None)
        if result.returncode != 0:
            raise WineSessionError(
                f"{args} ended with {result.returncode}: {result.stderr.decode(errors='replace')}")
        return result

    def _run_to_files(self, args, timeout, cwd):
        # Output goes through files, never pipes: a Wine process can leave the
        # wineserver or a system process holding its standard handles, and a
        # pipe would then never reach its end.
        command, env, cwd = self.wine.command(args[0], args[1:], self.env, cwd)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=err, timeout=timeout, cwd=cwd, check=False)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, process.returncode, out.read(), err.read())

    def run(self, program, *args, timeout=60, cwd=None):
        """Runs a Windows program to its end; returns a CompletedProcess with
        its output as bytes."""
        return self._run_to_files(self._wine(self.wine.path(program), *args), timeout=timeout,
                                  cwd=cwd)

    def start_program(self, program, *args, cwd=None):
        """Starts a Windows program and returns at once."""
        return StartedProgram(*self.wine.command(
            self.wine.loader, [self.wine.path(program), *map(str, args)], self.env, cwd))

    def reg_add(self, key, name, kind, data):
        self._run(self._wine("reg", "add", key, "/v", name, "/t", kind, "/d", str(data), "/f"),
                  timeout=120)

    def set_windows_version(self, version, build):
        """The Windows version ("win7", "win10", ...) that programs started
        from now on see, with the build number overridden."""
        self._run(self._wine("winecfg", "/v", version), timeout=300)
        self.set_build(build)

    def set_build(self, build):
        """The build number that RtlGetVersion reports to programs started from now on."""
        self.reg_add(CURRENT_VERSION_KEY, "CurrentBuild", "REG_SZ", build)
        self.reg_add(CURRENT_VERSION_KEY, "CurrentBuildNumber", "REG_SZ", build)

    # ------------------------------------------------------------ screen

    def screenshot(self):
        result = subprocess.run(
            ["import", "-display", self.display, "-window", "root", "-depth", "8", "rgb:-"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30, check=True)
        expected = SCREEN_WIDTH * SCREEN_HEIGHT * 3
        if len(result.stdout) != expected:
            raise WineSessionError(f"screenshot has {len(result.stdout)} bytes, not {expected}")
        return Screenshot(SCREEN_WIDTH, SCREEN_HEIGHT, result.stdout)


class StartedProgram:
    """A Windows program running in the prefix; its output goes to files."""

    def __init__(self, args, env, cwd):
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self._out, stderr=self._err, cwd=cwd)

    def wait(self, timeout):
        """The exit status; raises subprocess.TimeoutExpired when still running."""
        return self.process.wait(timeout=timeout)

    def poll(self):
        return self.process.poll()

    def output(self):
        self._out.seek(0)
        return self._out.read()

    def stop(self):
        """Kills the program's loader process if it still runs; the Windows
        process goes with it."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)
        self._out.close()
        self._err.close()


def wait_until(condition, timeout, interval=0.05):
    """Polls condition() until it returns something true; returns that, or None
    when the time-out passes first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)
