"""The Windows updater as a real process under Wine in Xvfb: the x86_64
build under the host's wine64, or the i686 release under 32-bit Wine in an
i386 root run through QEMU (TUVELU_WINE_ARCH=win32, see winesession.py).

One Wine prefix and one X display serve the whole module. Each test lays out
its own application directory (whose path holds blanks) inside the prefix,
puts one server on the update server's port (nginx for the real paths, the
fault-injecting server for the rest, or nothing), runs tuvelu.exe there and
watches it from outside: the window probe reads its window and message boxes
and presses OK, a screenshot shows what was painted, and the stand-in main
program records the command line it was started with.

Every test runs on both builds unless marked @x86_64_only(reason): the
emulated 32-bit Wine is several times slower, so tests that only repeat
what the x86_64 run shows about portable behaviour may stay off it.

Environment (set by tests/wine/wine.cmake):
  TUVELU_WINE_UPDATER  tuvelu.exe built for https://localhost:TUVELU_WINE_PORT,
                       or a build directory that holds it
  TUVELU_WINE_PROBE    winprobe.exe
  TUVELU_WINE_STAND_IN stand_in_main.exe
  TUVELU_WINE_PORT     the update server's port
  TUVELU_WINE_SIGNED_UPDATER, TUVELU_TEST_PACKAGE_KEY
                       the updater built with a test-only publisher key, and
                       that key's private half (the signed-package tests)
  TUVELU_WINE_PARALLEL_UPDATER
                       the updater built to fetch four pieces at once
  TUVELU_WINE_DIFFERENTIAL_UPDATER
                       the updater built to fetch only the entries that the
                       installed files do not hold, and to continue a
                       download cut short (packages made by TUVELU_RELEASE_TOOL)
  TUVELU_WINE_ARCH     win64 (default) or win32
  TUVELU_WINE_SCREENSHOTS  a directory: the window tests save there what the
                       user sees in each state (scripts/readme-screenshots.sh)
  TUVELU_WINE_RELEASE_TOOL, TUVELU_RELEASE_TOOL
                       tuvelu-release.exe of the same build, and the Linux
                       tuvelu-release (the release tool tests)
"""

import atexit
import io
import json
import os
import random
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path

import download_rows
import testservers
from testservers import PACKAGE_PATH, VERSION_PATH, ignore_range, make_package, serve, stall
from winesession import WineSession, wait_until, wine_from_environment

APP_TITLE = "Tuvel - Instalador de actualizaciones"
COMPLETION_SWITCH = "-actualizacionCompletada"

CONNECTION_WARNING = ("Hay fallas de conexión a internet en esta PC.\r\n"
                      "Compruebe que está conectado a internet para poder comprobar si hay "
                      "actualizaciones.")
DOWNLOAD_FAILURE = ("Hay fallas de conexión a internet en esta PC.\r\n"
                    "Compruebe que está conectado a internet para poder descargar las "
                    "actualizaciones.")
FILES_FAILURE = ("No se puede realizar modificaciones en los archivos del sistema Tuvel.\r\n"
                 "Cierre el sistema si está abierto, e intente iniciar el sistema de nuevo.")
READ_VERSION_FAILURE = ("Ha ocurrido un error al leer la versión del sistema instalada.\r\n"
                        "Intente iniciar el sistema de nuevo.")
MAIN_PROGRAM_MISSING_BEFORE_UPDATE = (
    "Faltan archivos del sistema Tuvel. Verifique la configuración del antivirus de su "
    "sistema.\r\nSe reinstalara la última actualización.")
MAIN_PROGRAM_MISSING_AT_HAND_OVER = (
    "Faltan archivos del sistema Tuvel.\r\n"
    "Verifique la configuración del antivirus de su sistema, y vuelva a iniciar el sistema "
    "para reinstalar la actualización.")

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/142.0.0.0 Safari/537.36")

# Exit statuses of tuvelu.exe (driver/update_run.h).
EXIT_NORMAL = 0
EXIT_SECOND_INSTANCE = 3
EXIT_READ_VERSION_FAILURE = 10 + 1
EXIT_FILES_FAILURE = 10 + 3
EXIT_DOWNLOAD_FAILURE = 10 + 4

# The window at 96 dpi, in pixels.
WINDOW_WIDTH, WINDOW_HEIGHT = 466, 83
STATUS_ALONE_ROWS = range(24, 49)    # status line top 360 twips, height 375
STATUS_ABOVE_BAR_ROWS = range(13, 38)  # status line top 200 twips
BAR_LEFT, BAR_TOP, BAR_WIDTH, BAR_HEIGHT = 16, 41, 433, 20
STATUS_ALONE_RECT = (0, 24, 465, 25)      # left, top, width, height
STATUS_ABOVE_BAR_RECT = (0, 13, 465, 25)
BAR_RECT = (16, 41, 433, 20)
# The fonts as the window asks for them: face, character height in pixels at
# 96 dpi, weight. Wine has no Segoe UI and substitutes the same face for the
# window as for the probe that draws the expected text.
STATUS_FONT = ("Segoe UI", 19, 400)
BAR_FONT = ("Segoe UI Semibold", 11, 600)
BACKGROUND = (240, 240, 240)
BORDER = (180, 180, 180)
ROOT_WINDOW = (0, 0, 0)  # Xvfb runs with a black root window (-br)

WS_CAPTION, WS_THICKFRAME, WS_SYSMENU = 0x00C00000, 0x00040000, 0x00080000
WS_POPUP, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x80000000, 0x00020000, 0x00010000
WS_EX_TOOLWINDOW, WS_EX_APPWINDOW = 0x00000080, 0x00040000
CS_DROPSHADOW = 0x00020000

INTERNATIONAL_KEY = r"HKCU\Control Panel\International"

# Build numbers that RtlGetVersion reports (win10, composition on, local):
# below 22100 the window cuts its own rounded shape, from 22100 on the window
# manager rounds it.
CUSTOM_FRAME_BUILD = 22000
WINDOW_MANAGER_ROUNDING_BUILD = 22631

# How long the fault server holds a request back while the test looks at the
# window or waits for the stop command to end.
HOLD_S = 10
STOP_COMMAND_ALLOWANCE_S = 5

# Answers to the version requests that keep the window in the status-alone
# layout for a while: a failed first attempt, so that the run sets the retry
# text, pumps its messages and pauses 5 s, then a held second attempt. (Wine
# puts a paint on the screen only when the program next looks at its
# messages; a request held right after the window's first paint would leave
# the screen empty.)
HOLD_IN_CHECKING_LAYOUT = (testservers.status(500), stall(HOLD_S, then=serve()))

EMULATED = os.environ.get("TUVELU_WINE_ARCH") == "win32"

# Process starts and message boxes take well under a second under wine64 and
# a few seconds emulated; these only bound how long a broken run can hold the
# suite.
BOX_TIMEOUT_MS = 180000 if EMULATED else 60000
RUN_TIMEOUT_S = 180 if EMULATED else 60


def x86_64_only(reason):
    """Marks a test that the emulated i686 run leaves out, and says why."""
    return unittest.skipIf(EMULATED, f"x86_64 build only: {reason}")

session = None
servers = None


class Servers:
    """The test CA (trusted by the prefix only: see trust_in_prefix) and at
    most one server at a time on the update server's port."""

    def __init__(self, port):
        self.port = port
        self.work = Path(tempfile.mkdtemp(prefix="tuvelu-wine-servers-"))
        self.current = None
        try:
            self.ca = testservers.TestCA(str(self.work / "ca"))
            self.certificate, self.key = self.ca.issue("localhost", ["localhost", "127.0.0.1"])
            self.wrong_host_certificate, self.wrong_host_key = self.ca.issue(
                "other-host", ["updates.invalid"])
            untrusted = testservers.TestCA(str(self.work / "untrusted"), name="untrusted test CA")
            self.untrusted_certificate, self.untrusted_key = untrusted.issue(
                "localhost", ["localhost", "127.0.0.1"])
        except BaseException:
            self.close()
            raise

    def object_store(self, version, package=None):
        """nginx, TLS 1.2 only, serving ver.info and update.zip."""
        self.stop()
        root = self.work / "www"
        shutil.rmtree(root, ignore_errors=True)
        testservers.publish_release(str(root), version, package or b"")
        if package is None:
            (root / PACKAGE_PATH.lstrip("/")).unlink()
        self.current = testservers.NginxServer(str(self.work / "nginx"), self.port, str(root),
                                               self.certificate, self.key).start()
        return self.current

    def fault_server(self, version, package=None, certificate=None, key=None,
                     tls_versions=(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)):
        """The fault-injecting server with the two objects; the test plans
        its answers."""
        self.stop()
        objects = {VERSION_PATH: version}
        if package is not None:
            objects[PACKAGE_PATH] = package
        self.current = testservers.FaultServer(self.port, certificate or self.certificate,
                                               key or self.key, objects,
                                               tls_versions=tls_versions).start()
        return self.current

    def stop(self):
        if self.current is not None:
            self.current.stop()
            self.current = None

    def close(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def setUpModule():
    global session, servers
    # A run stopped from outside (ctest's time-out sends SIGTERM) still ends
    # its Xvfb, wineserver and servers.
    atexit.register(tearDownModule)
    signal.signal(signal.SIGTERM, stop_on_signal)
    for name in ("TUVELU_WINE_UPDATER", "TUVELU_WINE_PROBE", "TUVELU_WINE_STAND_IN"):
        if not os.environ.get(name):
            raise unittest.SkipTest(f"{name} is not set; run these tests through ctest")
    updater = locate_updater(Path(os.environ["TUVELU_WINE_UPDATER"]))
    started = time.monotonic()
    wine = wine_from_environment()
    servers = Servers(int(os.environ.get("TUVELU_WINE_PORT", "46443")))
    try:
        session = WineSession(windows_version="win10", build=CUSTOM_FRAME_BUILD, wine=wine)
        session.start(os.environ["TUVELU_WINE_PROBE"])
    except BaseException:
        servers.close()
        raise
    tools = session.drive_c / "tuvelu-tests"
    shutil.copy2(updater, tools / "tuvelu.exe")
    shutil.copy2(os.environ["TUVELU_WINE_STAND_IN"], tools / "tuvel.exe")
    if os.environ.get("TUVELU_WINE_SIGNED_UPDATER"):
        shutil.copy2(os.environ["TUVELU_WINE_SIGNED_UPDATER"], tools / "tuvelu-signed.exe")
    if os.environ.get("TUVELU_WINE_PARALLEL_UPDATER"):
        shutil.copy2(os.environ["TUVELU_WINE_PARALLEL_UPDATER"], tools / "tuvelu-parallel.exe")
    if os.environ.get("TUVELU_WINE_DIFFERENTIAL_UPDATER"):
        shutil.copy2(os.environ["TUVELU_WINE_DIFFERENTIAL_UPDATER"], tools / "tuvelu-differential.exe")
    if os.environ.get("TUVELU_WINE_RELEASE_TOOL"):
        shutil.copy2(os.environ["TUVELU_WINE_RELEASE_TOOL"], tools / "tuvelu-release.exe")
    trust_in_prefix(servers.ca.certificate)
    print(f"\n{wine.architecture} Wine prefix and display ready in "
          f"{time.monotonic() - started:.1f} s", flush=True)


def tearDownModule():
    global session, servers
    if session is not None:
        session.close()
        session = None
    if servers is not None:
        servers.close()
        servers = None


def stop_on_signal(number, frame):
    raise KeyboardInterrupt(f"signal {number}")


def locate_updater(path):
    if path.is_file():
        return path
    found = sorted(path.rglob("tuvelu.exe")) if path.is_dir() else []
    if not found:
        raise unittest.SkipTest(f"no tuvelu.exe at {path}")
    return found[0]


# ---------------------------------------------------------------- helpers

def tools_dir():
    return session.drive_c / "tuvelu-tests"


def probe(*args, timeout=120):
    result = session.run(tools_dir() / "winprobe.exe", *args, timeout=timeout)
    lines = result.stdout.decode("utf-8").strip().splitlines()
    if not lines:
        raise AssertionError(f"winprobe {args} printed nothing (status {result.returncode})")
    return json.loads(lines[-1])


def trust_in_prefix(ca_certificate):
    """Adds the test CA to the prefix's own Root store, which WinHTTP checks
    server certificates against; the machine's store stays as it is."""
    der = tools_dir() / "test-ca.der"
    der.write_bytes(ssl.PEM_cert_to_DER_cert(Path(ca_certificate).read_text()))
    answer = probe("trust-root", session.windows_path(der))
    if not answer["trusted"]:
        raise AssertionError(f"the prefix did not take the test CA: {answer}")


def wait_for_box(move_to=None):
    args = ["wait-box", "--caption", APP_TITLE, "--timeout-ms", str(BOX_TIMEOUT_MS)]
    if move_to:
        args += ["--move-to", f"{move_to[0]},{move_to[1]}"]
    return probe(*args)


def press_ok():
    return probe("press-ok", "--caption", APP_TITLE, "--timeout-ms", str(BOX_TIMEOUT_MS))


def wait_for_window(timeout_ms=BOX_TIMEOUT_MS):
    return probe("wait-window", "--title", "1", "--timeout-ms", str(timeout_ms))


def visible_windows():
    """Title and class of every visible top-level window, for failure messages."""
    return [(w["title"], w["class"]) for w in probe("list-windows")["windows"] if w["visible"]]


def running_programs():
    return [p["name"].lower() for p in probe("list-processes")["processes"]]


def keep_screenshot(shot, name, rect):
    """Saves the rectangle of the screenshot as NAME.png in the directory that
    TUVELU_WINE_SCREENSHOTS names, if it names one."""
    directory = os.environ.get("TUVELU_WINE_SCREENSHOTS")
    if directory:
        Path(directory).mkdir(parents=True, exist_ok=True)
        shot.crop(*rect).save_png(Path(directory) / f"{name}.png")


def stand_in_bytes():
    return (tools_dir() / "tuvel.exe").read_bytes()


class AppDirectory:
    """An application directory in the prefix, holding tuvelu.exe."""

    def __init__(self, name, files, with_main_program=True, updater="tuvelu.exe"):
        self.path = session.drive_c / "Tuvel pruebas" / f"Aplicacion {name} 1"
        if self.path.exists():
            shutil.rmtree(self.path)
        self.path.mkdir(parents=True)
        shutil.copy2(tools_dir() / updater, self.path / "tuvelu.exe")
        if with_main_program:
            shutil.copy2(tools_dir() / "tuvel.exe", self.path / "tuvel.exe")
        for file_name, data in files.items():
            (self.path / file_name).write_bytes(data)

    @property
    def windows_path(self):
        return session.windows_path(self.path)

    def start_updater(self):
        return session.start_program(self.path / "tuvelu.exe", cwd=self.path)

    def expected_command_line(self):
        return f'"{self.windows_path}\\tuvel.exe" {COMPLETION_SWITCH}'

    def recorded_command_line(self, timeout=RUN_TIMEOUT_S):
        record = self.path / "command-line.txt"
        if not wait_until(record.exists, timeout):
            return None
        return record.read_text(encoding="utf-8")

    def names(self):
        return sorted(p.name for p in self.path.iterdir())


def status_of(program, timeout=RUN_TIMEOUT_S):
    try:
        return program.wait(timeout)
    except subprocess.TimeoutExpired:
        windows = visible_windows()
        program.stop()
        raise AssertionError(f"tuvelu.exe still ran after {timeout} s; windows: {windows}")


class WineTestCase(unittest.TestCase):
    def setUp(self):
        self.program = None

    def tearDown(self):
        if self.program is not None:
            self.program.stop()
        servers.stop()

    def run_updater(self, app):
        self.program = app.start_updater()
        return self.program

    def assert_box(self, box, text, icon):
        if not box["found"]:
            requests = [(r.method, r.path, r.action) for r in getattr(servers.current, "requests", [])]
            self.fail(f"no message box appeared; windows: {visible_windows()}; running: "
                      f"{running_programs()}; requests: {requests}")
        self.assertEqual(box["title"], APP_TITLE)
        self.assertEqual(box["text"], text)
        self.assertEqual([b["id"] for b in box["buttons"]], [1], "one OK button only")
        self.assertEqual(box["icon"], icon, box.get("icon_scores"))


# ---------------------------------------------------------------- runs


class HandOverTest(WineTestCase):
    def test_no_update_starts_main_program_from_directory_with_blanks(self):
        nginx = servers.object_store(b"2.0")
        app = AppDirectory("sin actualizacion", {"ver.info": b"2.0\r\n", "config.ini": b"x=1"})

        status = status_of(self.run_updater(app))

        self.assertEqual(status, EXIT_NORMAL)
        self.assertEqual([(e["method"], e["uri"], e["status"], e["tls"]) for e in nginx.access_log()],
                         [("GET", VERSION_PATH, "200", "TLSv1.2")])
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())
        self.assertEqual((app.path / "ver.info").read_bytes(), b"2.0\r\n")
        self.assertEqual(app.names(), ["command-line.txt", "config.ini", "tuvel.exe",
                                       "tuvelu.exe", "ver.info"])

    def test_decimal_comma_of_the_user_locale_goes_into_the_query_as_it_is(self):
        session.reg_add(INTERNATIONAL_KEY, "sDecimal", "REG_SZ", ",")
        try:
            nginx = servers.object_store(b"2.0")
            app = AppDirectory("coma decimal", {"ver.info": b"2.0"})
            self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)
        finally:
            session.reg_add(INTERNATIONAL_KEY, "sDecimal", "REG_SZ", ".")
        queries = [e["query"] for e in nginx.access_log()]
        self.assertEqual(len(queries), 1)
        # Seconds since midnight with a fraction (seven significant digits);
        # a value that happens to be whole has no separator at all.
        self.assertRegex(queries[0], r"^avoidTheCaches=[0-9]+(,[0-9]+)?$")

    def test_update_installed_then_main_program_started(self):
        package = {
            "tuvel.exe": stand_in_bytes(),
            "ver.info": b"2.0",
            # Incompressible, so that the package takes three pieces.
            "datos.bin": random.Random(1).randbytes(1_200_000),
            "Léame.txt": "Versión 2.0 del sistema Tuvel\r\n".encode("cp1252"),
        }
        # The stop command "taskkill /IM tuvel.exe /F" is started, not waited
        # for, just before the download. From loopback the whole update takes
        # less than a second, so the stop could still be running when the new
        # main program starts, and kill it. The package's size probe is held
        # back until the stop has ended, as a real download would take longer.
        package_bytes = make_package(package)
        fault = servers.fault_server(b"2.0", package_bytes)
        fault.plan(PACKAGE_PATH, stall(STOP_COMMAND_ALLOWANCE_S, then=serve()))
        app = AppDirectory("con actualizacion", {"ver.info": b"1.0", "config.ini": b"x=1",
                                                 "datos.bin": b"old data"})
        program = self.run_updater(app)

        self.assertTrue(wait_until(lambda: fault.requests_for(PACKAGE_PATH), RUN_TIMEOUT_S),
                        f"no download began; windows: {visible_windows()}")
        self.assertTrue(wait_until(lambda: "taskkill.exe" not in running_programs(),
                                   STOP_COMMAND_ALLOWANCE_S),
                        "the stop command still ran when the download went on")
        self.assertEqual(len(fault.requests_for(PACKAGE_PATH)), 1, "the probe is still held")

        status = status_of(program)

        self.assertEqual(status, EXIT_NORMAL)
        self.assert_request_profile(fault, len(package_bytes))
        for name, data in package.items():
            self.assertEqual((app.path / name).read_bytes(), data, name)
        self.assertFalse((app.path / "update.zip").exists())
        self.assertEqual((app.path / "config.ini").read_bytes(), b"x=1")
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())


    def assert_request_profile(self, fault, package_size):
        """What WinHTTP sent: the version file, the size probe and three
        pieces, each on a connection of its own over TLS 1.2, with the
        updater's headers in order and one cache-busting value per download."""
        requests = fault.requests
        self.assertEqual([(r.method, r.path, r.header("Range")) for r in requests], [
            ("GET", VERSION_PATH, None),
            ("HEAD", PACKAGE_PATH, "bytes=0-"),
            ("GET", PACKAGE_PATH, "bytes=0-524287"),
            ("GET", PACKAGE_PATH, "bytes=524288-1048575"),
            ("GET", PACKAGE_PATH, f"bytes=1048576-{package_size - 1}"),
        ])
        for r in requests:
            self.assertEqual(r.tls_version, "TLSv1.2")
            self.assertEqual(r.index_on_connection, 0, "one connection per request")
            sent = [name.lower() for name, _ in r.headers
                    if name.lower() in ("user-agent", "range", "connection")]
            self.assertEqual(sent, ["user-agent"] + (["range"] if r.header("Range") else [])
                             + ["connection"])
            self.assertEqual(r.header("User-Agent"), USER_AGENT)
            self.assertEqual(r.header("Connection"), "close")
            self.assertRegex(r.query, r"^avoidTheCaches=[0-9]+([.,][0-9]+)?$")
        self.assertEqual(len({r.query for r in requests[1:]}), 1, "one value per download")


class BoundedDownloadTest(WineTestCase):
    """The download rows of the POSIX end-to-end tests (download_rows) through
    WinHTTP: whatever the server sends, the run holds at most a piece of the
    package, takes exactly the bytes it asked for, refuses bytes from the wrong
    place or another package, and ends when the server trickles. Peak memory
    is the updater's peak working set as Windows reports it."""

    def test_rows(self):
        package = {"tuvel.exe": stand_in_bytes(), "ver.info": b"2.0",
                   "datos.bin": random.Random(3).randbytes(1_200_000)}
        package_bytes = make_package(package)
        other = make_package(dict(package, **{"datos.bin": random.Random(4).randbytes(1_300_000)}))
        baseline = None
        for index, row in enumerate(download_rows.rows(package_bytes, other)):
            with self.subTest(row.name):
                fault = servers.fault_server(b"2.0", package_bytes)
                fault.plan(PACKAGE_PATH, *row.plan)
                app = AppDirectory(f"descarga {index}", {"ver.info": b"1.0", "config.ini": b"x=1"})
                memory = session.start_program(tools_dir() / "winprobe.exe", "peak-memory",
                                               "--image", "tuvelu.exe", "--timeout-ms", "60000")
                try:
                    program = self.run_updater(app)
                    if not row.completes:
                        box = wait_for_box()
                        self.assert_box(box, DOWNLOAD_FAILURE, "warning")
                        self.assertTrue(press_ok()["pressed"])
                    status = status_of(program, timeout=120)
                    memory.wait(timeout=60)
                    peak = json.loads(memory.output().decode().strip().splitlines()[-1])
                finally:
                    memory.stop()
                    self.program.stop()
                    servers.stop()

                self.assertEqual(download_rows.package_log(fault), row.log)
                if row.completes:
                    self.assertEqual(status, EXIT_NORMAL)
                    for name, data in package.items():
                        self.assertEqual((app.path / name).read_bytes(), data, name)
                    self.assertFalse((app.path / "update.zip").exists())
                else:
                    self.assertEqual(status, EXIT_DOWNLOAD_FAILURE)
                    self.assertEqual(app.names(), ["config.ini", "tuvel.exe", "tuvelu.exe"],
                                     "ver.info deleted, no update.zip, main program not started")
                for seconds in download_rows.trickle_seconds(fault):
                    self.assertGreaterEqual(seconds, 29, "the floor allows 30 s")
                    self.assertLess(seconds, 45, "a trickle ends soon after 30 s")
                self.assertTrue(peak["found"], peak)
                kib = peak["peak_working_set_kib"]
                if row.reference:  # these come first
                    baseline = max(baseline or 0, kib)
                print(f"{row.name}: peak working set {kib} KiB (well-behaved server {baseline} KiB)")
                self.assertLessEqual(kib, baseline + 1024)

    def test_servers_the_client_must_not_reach(self):
        # TLS 1.2 only, and certificates checked for trust and host name:
        # every request fails, so the check ends in the connection warning.
        # (WinHTTP checks the certificate once the handshake is over, so the
        # server sees a refused certificate only as a connection that ends.)
        cases = [
            ("TLS 1.3 only", servers.certificate, servers.key, ssl.TLSVersion.TLSv1_3, True),
            ("untrusted authority", servers.untrusted_certificate, servers.untrusted_key,
             ssl.TLSVersion.TLSv1_2, False),
            ("certificate for another host", servers.wrong_host_certificate,
             servers.wrong_host_key, ssl.TLSVersion.TLSv1_2, False),
        ]
        for index, (name, certificate, key, version, refused_in_handshake) in enumerate(cases):
            with self.subTest(name):
                fault = servers.fault_server(b"2.0", make_package({"ver.info": b"2.0"}),
                                             certificate, key, (version, version))
                app = AppDirectory(f"servidor rechazado {index}", {"ver.info": b"1.0"})
                program = self.run_updater(app)
                box = wait_for_box()
                self.assert_box(box, CONNECTION_WARNING, "warning")
                self.assertTrue(press_ok()["pressed"])
                self.assertEqual(status_of(program), EXIT_NORMAL)
                servers.stop()
                self.assertEqual(fault.requests, [], "no request reached the server")
                if refused_in_handshake:
                    self.assertEqual(len(fault.handshake_failures), 3, fault.handshake_failures)
                self.assertEqual(app.recorded_command_line(), app.expected_command_line())


class MessageTest(WineTestCase):
    def test_connection_warning_then_main_program_started(self):
        # Nothing listens on the update server's port.
        app = AppDirectory("sin conexion", {"ver.info": b"1.0"})
        program = self.run_updater(app)

        box = wait_for_box()
        self.assert_box(box, CONNECTION_WARNING, "warning")
        self.assertIsNone(program.poll(), "the run waits while the box is open")
        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_NORMAL)
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())
        self.assertEqual((app.path / "ver.info").read_bytes(), b"1.0")

    def test_read_version_failure_when_version_file_is_empty(self):
        nginx = servers.object_store(b"2.0")
        app = AppDirectory("version vacia", {"ver.info": b""})
        program = self.run_updater(app)

        box = wait_for_box()
        self.assert_box(box, READ_VERSION_FAILURE, "error")
        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_READ_VERSION_FAILURE)
        self.assertEqual(app.names(), ["tuvel.exe", "tuvelu.exe"], "ver.info deleted")
        self.assertEqual(nginx.access_log(), [], "nothing asked of the server")

    def test_download_failure_when_size_probe_answered_200(self):
        fault = servers.fault_server(b"2.0", make_package({"ver.info": b"2.0"}))
        fault.plan(PACKAGE_PATH, ignore_range(), ignore_range(), ignore_range())
        app = AppDirectory("descarga fallida", {"ver.info": b"1.0"})
        program = self.run_updater(app)

        box = wait_for_box()
        self.assert_box(box, DOWNLOAD_FAILURE, "warning")
        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_DOWNLOAD_FAILURE)
        self.assertEqual(app.names(), ["tuvel.exe", "tuvelu.exe"],
                         "ver.info deleted, no update.zip, main program not started")
        self.assertEqual([(r.method, r.path, r.header("Range")) for r in fault.requests],
                         [("GET", VERSION_PATH, None)] + [("HEAD", PACKAGE_PATH, "bytes=0-")] * 3)

    def test_missing_main_program_reported_before_and_after_update(self):
        # A package without tuvel.exe: the update is forced, then the hand-over
        # finds no main program either. A second updater started while the
        # first waits at its first message ends at once.
        package = {"ver.info": b"2.0", "datos.bin": b"datos nuevos"}
        servers.object_store(b"2.0", make_package(package))
        app = AppDirectory("sin programa", {"ver.info": b"2.0"}, with_main_program=False)
        program = self.run_updater(app)

        box = wait_for_box()
        self.assert_box(box, MAIN_PROGRAM_MISSING_BEFORE_UPDATE, "warning")

        second = app.start_updater()
        try:
            self.assertEqual(status_of(second, timeout=20), EXIT_SECOND_INSTANCE)
        finally:
            second.stop()
        boxes = [w for w in probe("list-windows")["windows"]
                 if w["visible"] and w["title"] == APP_TITLE]
        self.assertEqual(len(boxes), 1, "the first run's box stays, the second shows none")
        self.assertIsNone(program.poll())

        self.assertTrue(press_ok()["pressed"])
        box = wait_for_box()
        self.assertNotEqual(box["hwnd"], boxes[0]["hwnd"])
        self.assert_box(box, MAIN_PROGRAM_MISSING_AT_HAND_OVER, "error")
        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_NORMAL)
        self.assertEqual(app.names(), ["datos.bin", "tuvelu.exe"],
                         "the package's ver.info deleted, update.zip gone, nothing started")
        self.assertEqual((app.path / "datos.bin").read_bytes(), b"datos nuevos")


class InstallationTest(WineTestCase):
    """The installation through the real Win32 file API: nothing outside the
    application directory is touched, and the application is all old or all
    new."""

    OLD_FILES = {"ver.info": b"1.0", "datos.bin": b"old data", "config.ini": b"x=1"}

    def package(self, **extra):
        return {"tuvel.exe": stand_in_bytes(), "datos.bin": b"new data", **extra,
                "ver.info": b"2.0"}

    def run_to_files_failure(self, app):
        program = self.run_updater(app)
        box = wait_for_box()
        self.assert_box(box, FILES_FAILURE, "warning")
        self.assertTrue(press_ok()["pressed"])
        self.assertEqual(status_of(program), EXIT_FILES_FAILURE)

    def assert_all_old(self, app, extra_names=()):
        """As before the run, less ver.info, which the failure exit removes."""
        self.assertEqual(app.names(), sorted(["config.ini", "datos.bin", "tuvel.exe", "tuvelu.exe",
                                              *extra_names]))
        self.assertEqual((app.path / "datos.bin").read_bytes(), b"old data")
        self.assertEqual((app.path / "tuvel.exe").read_bytes(), stand_in_bytes())
        self.assertIsNone(app.recorded_command_line(timeout=0))

    def test_staging_name_taken_by_a_link_to_a_folder_touches_nothing_there(self):
        # The outside folder holds what a staging area holds: at a first
        # installation files only; in the second row also a journal naming
        # its staged files, as if a placement had been under way there.
        journal = b"tuvelu placement 1\ntuvel.exe\ndatos.bin\n"
        rows = {
            "first installation": {"carta.docx": b"querida abuela", "fotos/1.jpg": b"jpeg"},
            "journal present": {"carta.docx": b"querida abuela", "journal": journal,
                                "new/tuvel.exe": b"foreign program", "new/datos.bin": b"foreign data",
                                "old/tuvel.exe": b"foreign old program"},
        }
        for row, outside_files in rows.items():
            with self.subTest(row):
                self.link_row(row, outside_files)
            servers.stop()

    def link_row(self, row, outside_files):
        outside = session.drive_c / "Documentos de Ana"
        shutil.rmtree(outside, ignore_errors=True)
        for name, data in outside_files.items():
            (outside / name).parent.mkdir(parents=True, exist_ok=True)
            (outside / name).write_bytes(data)
        before = sorted((p.relative_to(outside), p.is_file() and p.read_bytes())
                        for p in outside.rglob("*"))
        servers.object_store(b"2.0", make_package(self.package()))
        app = AppDirectory("enlace " + row, self.OLD_FILES)
        # Wine shows a Unix link to a folder as a reparse point, as Windows
        # shows a junction. Relative, so that it also leads there inside the
        # i386 root, where the prefix has another absolute path.
        os.symlink(os.path.relpath(outside, app.path), app.path / ".tuvelu-staging",
                   target_is_directory=True)
        program = self.run_updater(app)

        # Windows removes a junction itself; Wine 8.0 cannot remove a Unix
        # link through the Win32 API, so there the run ends in its failure
        # exit with the application untouched.
        ended = wait_until(lambda: program.poll() is not None, RUN_TIMEOUT_S / 2)
        if ended:
            self.assertEqual(program.poll(), EXIT_NORMAL)
            self.assertEqual((app.path / "datos.bin").read_bytes(), b"new data")
            self.assertEqual(app.recorded_command_line(), app.expected_command_line())
        else:
            box = wait_for_box()
            self.assert_box(box, FILES_FAILURE, "warning")
            self.assertTrue(press_ok()["pressed"])
            self.assertEqual(status_of(program), EXIT_FILES_FAILURE)
            # What the installer could neither remove nor enter stays, or is
            # set aside under a hidden name of its own for a later start.
            leftovers = [name for name in app.names() if name.startswith(".tuvelu-staging")]
            self.assertIn(".tuvelu-staging", leftovers)
            self.assert_all_old(app, leftovers)
            self.assertTrue(any((app.path / name).is_symlink() for name in leftovers))
        self.assertEqual(sorted((p.relative_to(outside), p.is_file() and p.read_bytes())
                                for p in outside.rglob("*")), before)

    def test_staging_paths_past_260_characters_install(self):
        # The application directory's own path is 240 characters: every
        # final path fits in 260, every staged one is longer.
        name = "ruta larga " + "x" * 199
        servers.object_store(b"2.0", make_package(self.package()))
        app = AppDirectory(name, self.OLD_FILES)
        self.assertEqual(len(app.windows_path), 240)
        self.assertGreater(len(app.windows_path + "\\.tuvelu-staging\\new\\tuvel.exe"), 260)

        self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)

        for file_name, data in self.package().items():
            self.assertEqual((app.path / file_name).read_bytes(), data, file_name)
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())

    def test_a_staged_program_removed_before_its_placement_leaves_no_mix(self):
        # Another program (an antivirus quarantining a fresh executable)
        # removes the staged tuvel.exe once it is whole: the file staged after
        # it has appeared. Then the run leaves the application all old or all
        # new, and the next start installs.
        big = random.Random(7).randbytes(8 * 1024 * 1024)
        package = {"tuvel.exe": stand_in_bytes() + b"\0new build", "grande.bin": big,
                   "datos.bin": b"new data", "ver.info": b"2.0"}
        servers.object_store(b"2.0", make_package(package))
        app = AppDirectory("programa en cuarentena", self.OLD_FILES)
        staged = app.path / ".tuvelu-staging" / "new" / "tuvel.exe"
        after_it = app.path / ".tuvelu-staging" / "new" / "grande.bin"
        removed = []

        def quarantine():
            deadline = time.monotonic() + RUN_TIMEOUT_S
            while time.monotonic() < deadline and not removed:
                if after_it.exists() and staged.exists():
                    staged.unlink()
                    removed.append(True)
                time.sleep(0.0005)

        watcher = threading.Thread(target=quarantine, daemon=True)
        watcher.start()
        program = self.run_updater(app)
        ended = wait_until(lambda: program.poll() is not None, RUN_TIMEOUT_S / 2)
        if not ended:
            box = wait_for_box()
            self.assert_box(box, FILES_FAILURE, "warning")
            self.assertTrue(press_ok()["pressed"])
        status = status_of(program)
        watcher.join()
        self.assertTrue(removed, "the staged program was never seen whole")

        all_new = all((app.path / n).exists() and (app.path / n).read_bytes() == d
                      for n, d in package.items())
        if status == EXIT_NORMAL:
            self.assertTrue(all_new, "a normal end on a mixed application")
        else:
            self.assertEqual(status, EXIT_FILES_FAILURE)
            self.assertEqual((app.path / "tuvel.exe").read_bytes(), stand_in_bytes())
            self.assertEqual((app.path / "datos.bin").read_bytes(), b"old data")
            self.assertFalse((app.path / "grande.bin").exists())
            self.assertIsNone(app.recorded_command_line(timeout=0))
            # The next start installs.
            self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)
            for file_name, data in package.items():
                self.assertEqual((app.path / file_name).read_bytes(), data, file_name)
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())

    def test_names_that_are_one_file_on_windows_refuse_the_package(self):
        servers.object_store(b"2.0", make_package(self.package(**{
            "Ñandú.txt": b"uno", "ñandú.txt": b"otro"})))
        app = AppDirectory("mismo nombre", self.OLD_FILES)

        self.run_to_files_failure(app)

        self.assert_all_old(app)

    def test_a_name_shaped_like_a_short_name_installs_where_it_is_no_files_short_name(self):
        package = self.package(**{"LOG~1.TXT": b"registro"})
        servers.object_store(b"2.0", make_package(package))
        app = AppDirectory("nombre corto", self.OLD_FILES)

        self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)

        for file_name, data in package.items():
            self.assertEqual((app.path / file_name).read_bytes(), data, file_name)
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())

    def test_a_folder_under_a_package_file_name_is_set_aside_and_the_release_installs(self):
        servers.object_store(b"2.0", make_package(self.package()))
        app = AppDirectory("carpeta en el camino", {"ver.info": b"1.0", "config.ini": b"x=1"})
        (app.path / "datos.bin").mkdir()
        (app.path / "datos.bin" / "mis-datos.txt").write_bytes(b"mios")

        self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)

        self.assertEqual(app.recorded_command_line(), app.expected_command_line())
        self.assertEqual((app.path / "datos.bin").read_bytes(), b"new data")
        self.assertEqual((app.path / "ver.info").read_bytes(), b"2.0")
        self.assertEqual((app.path / "datos.bin-1" / "mis-datos.txt").read_bytes(), b"mios")
        self.assertEqual(app.names(), ["command-line.txt", "config.ini", "datos.bin", "datos.bin-1",
                                       "tuvel.exe", "tuvelu.exe", "ver.info"])

    def test_a_package_file_held_open_by_another_program_refuses_the_package(self):
        servers.object_store(b"2.0", make_package(self.package()))
        app = AppDirectory("archivo abierto", self.OLD_FILES)
        holder = session.start_program(tools_dir() / "winprobe.exe", "hold-file",
                                       f"{app.windows_path}\\datos.bin")
        try:
            self.assertTrue(wait_until(lambda: b'"held":true' in holder.output(), 30),
                            holder.output())
            self.run_to_files_failure(app)
        finally:
            holder.stop()

        self.assert_all_old(app)

    def test_files_held_across_starts_never_start_a_mix_nor_lose_an_old_file(self):
        # Two programs hold files open sharing reading and writing but not
        # their deletion (a scanner, a backup agent): one the staged new
        # ver.info from the moment the journal appears, so that the version
        # file, placed last, cannot move in; the other the new datos.bin as
        # soon as it stands in the application directory, so that the
        # rollback cannot move it off its name. The hundred files placed
        # between them and ver.info give both holders time to take their
        # files. Start 1 (online) and start 2 (offline) run while both are
        # held; both are let go before start 3 (offline); start 4 is online.
        old_program, new_program = stand_in_bytes(), stand_in_bytes() + b"\0new build"
        package = {"tuvel.exe": new_program, "datos.bin": b"new data",
                   **{f"parte-{n:03}.txt": b"parte %d" % n for n in range(100)},
                   "ver.info": b"2.0"}
        app = AppDirectory("archivos retenidos", self.OLD_FILES)
        release = tools_dir() / "soltar-archivos-retenidos"
        release.unlink(missing_ok=True)
        holders = [session.start_program(
            tools_dir() / "winprobe.exe", "hold-when", "--file", f"{app.windows_path}\\{name}",
            *extra, "--until", session.windows_path(release), "--timeout-ms", "120000")
            for name, extra in (
                (".tuvelu-staging\\new\\ver.info",
                 ("--after", f"{app.windows_path}\\.tuvelu-staging\\journal", "--content", "2.0")),
                ("datos.bin", ("--content", "new data")))]

        def whole(files):
            return all((app.path / n).is_file() and (app.path / n).read_bytes() == d
                       for n, d in files.items())

        def check(start, started):
            new_release = whole(package)
            kept = [p.read_bytes() for p in app.path.rglob("*") if p.is_file()]
            if not new_release:
                # ver.info is left out: the failure exit removes it on purpose.
                for name, data in (("tuvel.exe", old_program), ("datos.bin", b"old data")):
                    self.assertIn(data, kept, f"start {start}: the old {name} is lost")
            if started:
                self.assertTrue(new_release or whole({"tuvel.exe": old_program,
                                                      "datos.bin": b"old data"}),
                                f"start {start}: the main program started on a mix: {app.names()}")
                self.assertEqual(app.recorded_command_line(), app.expected_command_line())
                (app.path / "command-line.txt").unlink()
            else:
                self.assertIsNone(app.recorded_command_line(timeout=0), f"start {start}")

        try:
            servers.object_store(b"2.0", make_package(package))
            for start in (1, 2):
                if start == 2:
                    servers.stop()
                self.run_to_files_failure(app)
                for holder in holders:
                    self.assertIn(b'"held":true', holder.output(), "a file was never held")
                check(start, started=False)
        finally:
            release.write_bytes(b"")
            for holder in holders:
                self.assertTrue(wait_until(lambda: holder.poll() is not None, 30), holder.output())
                holder.stop()

        program = self.run_updater(app)
        self.assert_box(wait_for_box(), CONNECTION_WARNING, "warning")
        self.assertTrue(press_ok()["pressed"])
        self.assertEqual(status_of(program), EXIT_NORMAL)
        check(3, started=True)

        servers.object_store(b"2.0", make_package(package))
        self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)
        check(4, started=True)
        self.assertTrue(whole(package), app.names())

    def test_a_package_carrying_the_running_updater_replaces_it(self):
        new_updater = (tools_dir() / "tuvelu.exe").read_bytes() + b"\0new build"
        package = self.package(**{"tuvelu.exe": new_updater})
        servers.object_store(b"2.0", make_package(package))
        app = AppDirectory("actualizador", self.OLD_FILES)

        self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)

        for name, data in package.items():
            self.assertEqual((app.path / name).read_bytes(), data, name)
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())
        # The old updater ran from the copy moved aside; the next start (the
        # new updater) removes it.
        (app.path / "command-line.txt").unlink()
        self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL)
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())
        self.assertEqual(app.names(), sorted([*package, "config.ini", "command-line.txt"]))


# ---------------------------------------------------------------- the window
#
# Each check below returns what the screenshot gets wrong (empty: all right).
# The window becomes visible before it paints, and Wine can put a paint on the
# screen in parts, so a test takes screenshots until one passes its checks and
# fails with the last one's faults.


class ParallelPiecesTest(WineTestCase):
    """The updater built to fetch four pieces at once, through WinHTTP on
    worker threads: each fault ends as it does one piece at a time, and a
    piece's retry waits for none of the others."""

    def setUp(self):
        super().setUp()
        if not (tools_dir() / "tuvelu-parallel.exe").exists():
            self.skipTest("no updater built with four pieces at once")

    def test_rows(self):
        package = {"tuvel.exe": stand_in_bytes(), "ver.info": b"2.0",
                   "datos.bin": random.Random(3).randbytes(1_200_000)}
        package_bytes = make_package(package)
        other = make_package(dict(package, **{"datos.bin": random.Random(4).randbytes(1_300_000)}))
        pieces = download_rows.piece_ranges(len(package_bytes))
        self.assertEqual(len(pieces), 3)
        rows = [
            # name, {piece: actions}, completes
            ("a dropped piece, retried", {pieces[1]: [testservers.drop()]}, True),
            ("a trickling piece, ended by the floor", {pieces[0]: [testservers.trickle(download_rows.TRICKLE_RATE)]},
             True),
            ("wrong Content-Range three times", {pieces[2]: [testservers.wrong_offset(1000)] * 3}, False),
            ("200 to a ranged GET three times", {pieces[1]: [testservers.ignore_range()] * 3}, False),
            ("package replaced mid-download", {pieces[1]: [testservers.replace_object(other)]}, False),
        ]
        for index, (name, plans, completes) in enumerate(rows):
            with self.subTest(name):
                fault = servers.fault_server(b"2.0", package_bytes)
                for piece, actions in plans.items():
                    fault.plan(PACKAGE_PATH, *actions, range_value=piece)
                app = AppDirectory(f"piezas {index}", {"ver.info": b"1.0", "config.ini": b"x=1"},
                                   updater="tuvelu-parallel.exe")
                try:
                    program = self.run_updater(app)
                    if not completes:
                        box = wait_for_box()
                        self.assert_box(box, DOWNLOAD_FAILURE, "warning")
                        self.assertTrue(press_ok()["pressed"])
                    status = status_of(program, timeout=120)
                finally:
                    self.program.stop()
                    servers.stop()
                gets = [r for r in fault.requests_for(PACKAGE_PATH) if r.method == "GET"]
                self.assertTrue(all(r.header("Range") in pieces for r in gets))
                self.assert_no_piece_on_a_failed_connection(gets)
                if completes:
                    self.assertEqual(status, EXIT_NORMAL)
                    for file_name, data in package.items():
                        self.assertEqual((app.path / file_name).read_bytes(), data, file_name)
                    self.assertFalse((app.path / "update.zip").exists())
                    faulty = next(iter(plans))
                    retry = [r for r in gets if r.header("Range") == faulty][-1]
                    for other_get in gets:  # the others were never held back by it
                        if other_get.header("Range") != faulty:
                            self.assertLess(other_get.ended, retry.arrived)
                else:
                    self.assertEqual(status, EXIT_DOWNLOAD_FAILURE)
                    self.assertEqual(app.names(), ["config.ini", "tuvel.exe", "tuvelu.exe"])
                    ranges = [r.header("Range") for r in gets]
                    self.assertEqual(max(ranges.count(p) for p in pieces), 3)


    def assert_no_piece_on_a_failed_connection(self, gets):
        carried = {}
        for r in gets:
            carried.setdefault(r.connection_id, []).append(r)
        for requests in carried.values():
            for earlier in requests[:-1]:
                self.assertNotIn(earlier.action, ("drop", "cut", "stall", "trickle"), "a piece on a failed connection")

    def test_a_failed_download_ends_the_pieces_still_under_way(self):
        """A piece fails its three attempts while another trickles in (at a
        pace the floor allows, for the better part of an hour): the failure
        message comes, and before it is dismissed the trickling request has
        been ended, its connection closed, not left to run."""
        package = {"tuvel.exe": stand_in_bytes(), "ver.info": b"2.0",
                   "datos.bin": random.Random(6).randbytes(1_200_000)}
        package_bytes = make_package(package)
        pieces = download_rows.piece_ranges(len(package_bytes))
        fault = servers.fault_server(b"2.0", package_bytes)
        fault.plan(PACKAGE_PATH, testservers.trickle(200), range_value=pieces[0])
        fault.plan(PACKAGE_PATH, *[ignore_range()] * 3, range_value=pieces[1])
        app = AppDirectory("piezas canceladas", {"ver.info": b"1.0"}, updater="tuvelu-parallel.exe")
        program = self.run_updater(app)
        box = wait_for_box()
        self.assert_box(box, DOWNLOAD_FAILURE, "warning")
        trickled = next(r for r in fault.requests_for(PACKAGE_PATH) if r.action == "trickle")
        self.assertTrue(wait_until(lambda: trickled.ended > 0, 5), "the trickling piece still runs")
        self.assertLess(trickled.body_sent, 512 * 1024)
        self.assertTrue(press_ok()["pressed"])
        self.assertEqual(status_of(program, timeout=60), EXIT_DOWNLOAD_FAILURE)

    def test_at_most_four_connections_carry_every_piece(self):
        """Against nginx: the version file and the probe each on a connection
        of its own, then the pieces on at most four TLS 1.2 connections of
        WinHTTP's, each carrying one piece after another."""
        package = {"tuvel.exe": stand_in_bytes(), "ver.info": b"2.0",
                   "datos.bin": random.Random(5).randbytes(4_000_000)}
        package_bytes = make_package(package)
        pieces = download_rows.piece_ranges(len(package_bytes))
        self.assertGreater(len(pieces), 6)
        nginx = servers.object_store(b"2.0", package_bytes)
        app = AppDirectory("piezas por conexion", {"ver.info": b"1.0"}, updater="tuvelu-parallel.exe")
        status = status_of(self.run_updater(app), timeout=120)
        self.assertEqual(status, EXIT_NORMAL)
        for file_name, data in package.items():
            self.assertEqual((app.path / file_name).read_bytes(), data, file_name)
        version, probe, *gets = nginx.access_log()
        self.assertEqual(sorted(e["range"] for e in gets), sorted(pieces))
        for entry in (version, probe):
            self.assertEqual((entry["connection"], entry["connection_requests"]), ("close", "1"))
        connections = {}
        for entry in gets:
            self.assertEqual((entry["connection"], entry["tls"], entry["status"]), ("keep-alive", "TLSv1.2", "206"))
            connections.setdefault(entry["connection_id"], []).append(int(entry["connection_requests"]))
        self.assertNotIn(version["connection_id"], connections)
        self.assertNotIn(probe["connection_id"], connections)
        self.assertLessEqual(len(connections), 4, connections)
        for counts in connections.values():  # each connection's requests, in order
            self.assertEqual(sorted(counts), list(range(1, len(counts) + 1)))


class DifferentialDownloadTest(WineTestCase):
    """The updater built to fetch only what the installed files do not hold,
    through WinHTTP on a kept connection, one piece at a time, into a hidden
    file written at the pieces' offsets. nginx's request log shows what it
    asked for; the installed files, the files left in place and the started
    main program show what it made of it."""

    KEPT = (".tuvelu-download", ".tuvelu-download.record")

    def setUp(self):
        super().setUp()
        if not (tools_dir() / "tuvelu-differential.exe").exists():
            self.skipTest("no updater built to download differentially")
        if not os.environ.get("TUVELU_RELEASE_TOOL"):
            self.skipTest("TUVELU_RELEASE_TOOL is not set: it makes the packages")

    def release(self, changed_size):
        """The new release's files, in the package's (byte) order: datos-b.bin
        is what changed; a large file last keeps every other entry out of the
        package's tail."""
        return {"datos-a.bin": random.Random(11).randbytes(150_000),
                "datos-b.bin": random.Random(12).randbytes(changed_size),
                "tuvel.exe": stand_in_bytes(),
                "ver.info": b"2.0",
                "zonas.bin": random.Random(13).randbytes(300_000)}

    def installed(self, release):
        """Release 1.0: the same files but ver.info and datos-b.bin."""
        return dict(release, **{"ver.info": b"1.0", "datos-b.bin": b"datos de la 1.0",
                                "config.ini": b"x=1"})

    def pack(self, release):
        """The package that `tuvelu-release pack` makes of the files: every
        entry with its digest."""
        work = Path(tempfile.mkdtemp(prefix="tuvelu-wine-differential-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        (work / "files").mkdir()
        for name, data in release.items():
            (work / "files" / name).write_bytes(data)
        result = subprocess.run([os.environ["TUVELU_RELEASE_TOOL"], "pack", str(work / "files"),
                                 "--version", release["ver.info"].decode(),
                                 "--out", str(work / "out")], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return (work / "out" / "update.zip").read_bytes()

    def slow_store(self, package, bytes_per_second):
        """nginx serving the package at most at the rate, request by request."""
        servers.stop()
        root = servers.work / "www"
        shutil.rmtree(root, ignore_errors=True)
        testservers.publish_release(str(root), b"2.0", package)
        servers.current = testservers.NginxServer(
            str(servers.work / "nginx"), servers.port, str(root), servers.certificate, servers.key,
            locations=f"    location = {PACKAGE_PATH} {{ limit_rate {bytes_per_second}; }}\n").start()
        return servers.current

    def run_to_end(self, app):
        status = status_of(self.run_updater(app))
        self.assertEqual(status, EXIT_NORMAL, visible_windows())
        self.program.stop()

    def assert_installed(self, app, release, installed):
        for name, data in release.items():
            self.assertEqual((app.path / name).read_bytes(), data, name)
        self.assertEqual(app.names(), sorted({*release, *installed, "tuvelu.exe",
                                              "command-line.txt"}),
                         "nothing kept of the download, no update.zip")
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())

    def assert_requests(self, log, package, pieces):
        """The version file, the size probe, the package's tail and the
        pieces, in that order, each answered as asked, with one cache-busting
        value for the package's requests."""
        self.assertEqual([(e["method"], e["uri"], e["range"]) for e in log],
                         [("GET", VERSION_PATH, ""), ("HEAD", PACKAGE_PATH, "bytes=0-"),
                          ("GET", PACKAGE_PATH, tail_range(len(package)))]
                         + [("GET", PACKAGE_PATH, piece) for piece in pieces])
        self.assertEqual([e["status"] for e in log[2:]], ["206"] * (len(log) - 2))
        self.assertEqual(len({e["query"] for e in log[1:]}), 1, "one value per download")
        return log

    def test_only_the_changed_entries_are_fetched_and_a_package_without_digests_whole(self):
        release = self.release(200_000)
        with_digests = self.pack(release)
        changed = planned_pieces(with_digests, ["datos-b.bin", "ver.info"])
        self.assertEqual(len(changed), 2, "datos-b.bin and ver.info, not neighbours")
        without_digests = make_package(release)
        rows = [
            # name, package, pieces after the tail, unchanged files left in place
            ("one file changed", with_digests, changed, True),
            ("no digests: the whole package", without_digests,
             download_rows.piece_ranges(len(without_digests)), False),
        ]
        for index, (name, package, pieces, in_place) in enumerate(rows):
            with self.subTest(name):
                nginx = servers.object_store(b"2.0", package)
                installed = self.installed(release)
                app = AppDirectory(f"diferencial {index}", installed, updater="tuvelu-differential.exe")
                unchanged = ("datos-a.bin", "tuvel.exe", "zonas.bin")
                before = {n: identity(app.path / n) for n in unchanged}

                self.run_to_end(app)

                log = self.assert_requests(nginx.access_log(), package, pieces)
                if in_place:
                    for entry in log[2:]:
                        self.assertEqual((entry["connection"], entry["tls"]), ("keep-alive", "TLSv1.2"))
                    self.assertEqual(len({e["connection_id"] for e in log[2:]}), 1,
                                     "the tail and the pieces on one kept connection")
                    self.assertEqual({n: identity(app.path / n) for n in unchanged}, before,
                                     "the unchanged files left in place, untouched")
                self.assert_installed(app, release, installed)
                servers.stop()

    def test_a_download_killed_halfway_continues_with_the_same_package_only(self):
        release = self.release(1_500_000)
        package = self.pack(release)
        pieces = planned_pieces(package, ["datos-b.bin", "ver.info"])
        self.assertEqual(len(pieces), 4, "datos-b.bin in three pieces, then ver.info")
        # Another release whose package has the same size: only its tail
        # tells it from the first.
        other_release = dict(release, **{"datos-b.bin": random.Random(14).randbytes(1_500_000)})
        other = self.pack(other_release)
        self.assertEqual(len(other), len(package))
        rows = [
            # name, the package of the next start, its release, the pieces it fetches
            ("the same package: only the pieces not received", package, release, pieces[1:]),
            ("another package: the kept bytes discarded", other, other_release,
             planned_pieces(other, ["datos-b.bin", "ver.info"])),
        ]
        for index, (name, next_package, next_release, next_pieces) in enumerate(rows):
            with self.subTest(name):
                installed = self.installed(release)
                app = AppDirectory(f"diferencial cortada {index}", installed,
                                   updater="tuvelu-differential.exe")
                self.kill_halfway(app, package, pieces)
                self.assertEqual((app.path / "datos-b.bin").read_bytes(), installed["datos-b.bin"])
                self.assertIsNone(app.recorded_command_line(timeout=0))

                nginx = servers.object_store(b"2.0", next_package)
                self.run_to_end(app)
                self.assert_requests(nginx.access_log(), next_package, next_pieces)
                self.assert_installed(app, next_release, installed)
                servers.stop()

    def kill_halfway(self, app, package, pieces):
        """Runs the updater against nginx serving the package at 200 KB/s (a
        piece in 2.6 s) and kills it a second after the first piece has been
        served, with the second under way."""
        nginx = self.slow_store(package, "200k")
        program = self.run_updater(app)

        def served(piece):
            return any(e["range"] == piece for e in nginx.access_log())

        self.assertTrue(wait_until(lambda: served(pieces[0]), RUN_TIMEOUT_S),
                        f"the first piece was never served; windows: {visible_windows()}")
        time.sleep(1)
        self.assertFalse(served(pieces[1]), "the second piece is still under way")
        program.stop()
        # nginx writes a request's line when it ends: the cut one's too.
        self.assertTrue(wait_until(lambda: len(nginx.access_log()) == 5, 30), nginx.access_log())
        servers.stop()
        log = nginx.access_log()
        self.assertEqual([e["range"] for e in log[2:]], [tail_range(len(package)), *pieces[:2]])
        self.assertEqual(int(log[3]["bytes"]), piece_length(pieces[0]))
        self.assertLess(int(log[4]["bytes"]), piece_length(pieces[1]), "cut short by the kill")
        for name in self.KEPT:
            self.assertIn(name, app.names(), "what was received is kept")


def tail_range(size):
    """The package's end record, central directory and comment, as the
    differential download asks for them: as many bytes as an end record with
    the longest comment an archive can carry, or the whole package."""
    return f"bytes={size - min(size, 22 + 0xFFFF)}-{size - 1}"


def entry_extents(package):
    """Each entry's bytes in the package: its local header up to the next
    entry's or the central directory."""
    end = package.rindex(b"PK\x05\x06")
    directory_offset = int.from_bytes(package[end + 16:end + 20], "little")
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        entries = sorted(archive.infolist(), key=lambda info: info.header_offset)
    starts = [info.header_offset for info in entries] + [directory_offset]
    return {info.filename: (starts[i], starts[i + 1]) for i, info in enumerate(entries)}


def planned_pieces(package, names):
    """The Range values of the named entries: neighbours merged, in package
    order, cut into pieces of at most 512 KiB."""
    extents = entry_extents(package)
    spans = []
    for start, end in sorted(extents[name] for name in names):
        if spans and spans[-1][1] == start:
            spans[-1] = (spans[-1][0], end)
        else:
            spans.append((start, end))
    return [f"bytes={at}-{min(at + download_rows.CHUNK, end) - 1}"
            for start, end in spans for at in range(start, end, download_rows.CHUNK)]


def piece_length(piece):
    first, last = piece.removeprefix("bytes=").split("-")
    return int(last) - int(first) + 1


def identity(path):
    """Which file stands at the path, and whether it was written since."""
    info = os.stat(path)
    return info.st_ino, info.st_size, info.st_mtime_ns


class SignedPackageTest(WineTestCase):
    """The updater built with a publisher's key: CNG verifies signatures made
    by `openssl dgst -sha256 -sign`, and every package that is not signed
    with that key, or not of the offered version, is refused before a file
    is touched."""

    def setUp(self):
        super().setUp()
        if not (tools_dir() / "tuvelu-signed.exe").exists() or not os.environ.get("TUVELU_TEST_PACKAGE_KEY"):
            self.skipTest("no updater built with the test-only key")
        self.key = os.environ["TUVELU_TEST_PACKAGE_KEY"]

    def release(self, version=b"2.0"):
        return make_package({"tuvel.exe": stand_in_bytes(), "ver.info": version,
                             "Léame.txt": b"Version " + version})

    def test_signed_package_installs(self):
        fault = servers.fault_server(b"2.0", testservers.sign_package(self.release(), self.key))
        app = AppDirectory("firmada", {"ver.info": b"1.0", "config.ini": b"x=1"},
                           updater="tuvelu-signed.exe")
        self.assertEqual(status_of(self.run_updater(app)), EXIT_NORMAL,
                         [(r.method, r.path) for r in fault.requests])
        self.assertEqual((app.path / "ver.info").read_bytes(), b"2.0")
        self.assertEqual((app.path / "tuvel.exe").read_bytes(), stand_in_bytes())
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())

    def test_every_other_package_is_refused(self):
        other_key = servers.work / "other-key.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", str(other_key)], check=True,
                       capture_output=True)
        package = self.release()
        signed = testservers.sign_package(package, self.key)
        flipped = bytearray(signed)
        flipped[len(package) // 2] ^= 0x01
        cases = {
            "sin firma": package,
            "byte cambiado": bytes(flipped),
            "comentario corto": signed[:-1],
            "otra clave": testservers.sign_package(package, str(other_key)),
            "otra version": testservers.sign_package(self.release(b"1.9"), self.key),
            "no es firma": testservers.signed_bytes(package) + testservers.SIGNATURE_PREFIX
            + b"3006020101020101".ljust(144),
        }
        for name, served in cases.items():
            with self.subTest(case=name):
                servers.fault_server(b"2.0", served)
                files = {"ver.info": b"1.0", "config.ini": b"x=1"}
                app = AppDirectory(name, files, updater="tuvelu-signed.exe")
                program = self.run_updater(app)
                self.assert_box(wait_for_box(), FILES_FAILURE, "warning")
                self.assertTrue(press_ok()["pressed"])
                self.assertEqual(status_of(program), EXIT_FILES_FAILURE)
                # The record of the highest installed version, seeded from the
                # version the start read, outlives the failure exit.
                self.assertEqual(app.names(), [".tuvelu-highest", "config.ini", "tuvel.exe", "tuvelu.exe"])
                self.assertEqual((app.path / "tuvel.exe").read_bytes(), stand_in_bytes())
                self.assertIsNone(app.recorded_command_line(timeout=0))
                program.stop()


def window_origin(window):
    return window["rect"][0], window["rect"][1]


def dark_pixels(shot, origin, rows):
    """Pixels of text-like darkness in the rows, away from the rounded
    corners (which show the black root window)."""
    x0, y0 = origin
    return sum(1 for y in rows for x in range(x0 + 8, x0 + WINDOW_WIDTH - 8)
               if sum(shot.pixel(x, y0 + y)) < 3 * 100)


def off_background_pixels(shot, origin, rows, columns):
    x0, y0 = origin
    return sum(1 for y in rows for x in columns if shot.pixel(x0 + x, y0 + y) != BACKGROUND)


def bar_fill_columns(shot, origin):
    """Columns of the bar's filled part: coloured pixels (the system's
    highlight colour) along a row above the bar's text."""
    x0, y0 = origin
    y = y0 + BAR_TOP + 3
    return sum(1 for x in range(x0 + BAR_LEFT, x0 + BAR_LEFT + BAR_WIDTH)
               if max(shot.pixel(x, y)) - min(shot.pixel(x, y)) > 60)


def pixel_faults(shot, expected_pixels):
    """expected_pixels: [(what, (x, y), rgb)]."""
    return [f"{what} {point}: {shot.pixel(*point)}, not {rgb}"
            for what, point, rgb in expected_pixels if shot.pixel(*point) != rgb]


_rendered = {}


def rendered_coverage(text, font, width, height):
    """The text drawn by the probe in the prefix as the window draws a label:
    centred in a width x height rectangle, with the font (face, pixel height,
    weight). Rows of coverage values, 0 (none) to 255 (full)."""
    key = (text, font, width, height)
    if key not in _rendered:
        face, pixel_height, weight = font
        out = tools_dir() / "rendered-text.rgb"
        answer = probe("render-text", "--text", text, "--face", face, "--pixel-height",
                       pixel_height, "--weight", weight, "--width", width, "--height", height,
                       "--out", session.windows_path(out))
        if not answer.get("rendered"):
            raise AssertionError(f"the probe could not draw {text!r}: {answer}")
        rgb = out.read_bytes()
        _rendered[key] = [[max(rgb[(y * width + x) * 3:(y * width + x) * 3 + 3])
                           for x in range(width)] for y in range(height)]
    return _rendered[key]


def text_faults(shot, origin, rect, text, font, margin=2):
    """Compares the text in rect (window coordinates) with the same text
    drawn by the probe with the font. Each pixel fully covered by the drawn
    text must stand out from what lies under it, and each pixel it leaves
    untouched must show what lies under it: the most common untouched colour
    of its column (the background, or the bar's fill or track). A different
    text, face, height, weight or position fails; anti-aliased edge pixels
    are not judged. `margin` leaves out the rectangle's edge pixels (the
    window's border, the bar's edge)."""
    left, top, width, height = rect
    coverage = rendered_coverage(text, font, width, height)
    x0, y0 = origin[0] + left, origin[1] + top
    rows = range(margin, height - margin)
    missing = extra = covered = 0
    for x in range(margin, width - margin):
        untouched = [shot.pixel(x0 + x, y0 + y) for y in rows if coverage[y][x] == 0]
        if not untouched:
            continue
        under = max(set(untouched), key=untouched.count)
        for y in rows:
            pixel = shot.pixel(x0 + x, y0 + y)
            difference = max(abs(a - b) for a, b in zip(pixel, under))
            if coverage[y][x] >= 192:
                covered += 1
                missing += difference < 48
            elif coverage[y][x] == 0:
                extra += difference > 24
    if covered < 50:
        return [f"{text!r}: the probe drew almost nothing ({covered} pixels)"]
    if missing or extra:
        return [f"{text!r}: {missing} of {covered} text pixels not drawn, {extra} pixels drawn "
                f"where the text leaves the background"]
    return []


def custom_frame_faults(shot, origin):
    """Corners cut by the 15 x 15 region, so that the root window shows
    through; the 1-pixel grey border on the left and top edges (the two that
    Wine paints) with the background just inside it."""
    x0, y0 = origin
    right, bottom = x0 + WINDOW_WIDTH - 1, y0 + WINDOW_HEIGHT - 1
    expected = [("corner", point, ROOT_WINDOW) for point in
                 [(x0, y0), (right, y0), (x0, bottom), (right, bottom), (x0 + 1, y0 + 1)]]
    for y in (10, 41, 70):
        expected += [("left edge", (x0, y0 + y), BORDER), ("inside", (x0 + 1, y0 + y), BACKGROUND)]
    for x in (10, 233, 450):
        expected += [("top edge", (x0 + x, y0), BORDER), ("inside", (x0 + x, y0 + 1), BACKGROUND)]
    return pixel_faults(shot, expected)


def square_unframed_faults(shot, origin):
    """No region and no painted border: the corners and edges are background."""
    x0, y0 = origin
    return pixel_faults(shot, [("edge", point, BACKGROUND) for point in
                               [(x0, y0), (x0, y0 + 41), (x0 + 233, y0), (x0 + 1, y0 + 1),
                                (x0 + WINDOW_WIDTH - 1, y0 + WINDOW_HEIGHT - 1)]])


def status_alone_faults(shot, origin):
    """The status line on its own: text in its rows, nothing above it, no bar."""
    faults = []
    if dark_pixels(shot, origin, STATUS_ALONE_ROWS) <= 200:
        faults.append("no status text at the single-line position")
    if dark_pixels(shot, origin, range(2, STATUS_ALONE_ROWS.start - 2)):
        faults.append("dark pixels above the status line")
    if off_background_pixels(shot, origin, range(STATUS_ALONE_ROWS.stop + 2, WINDOW_HEIGHT - 4),
                             range(BAR_LEFT, BAR_LEFT + BAR_WIDTH)):
        faults.append("something below the status line where the bar would be")
    return faults


def downloading_faults(shot, origin, expected_fraction):
    """The status line above the bar, the bar filled to about the fraction."""
    faults = []
    if dark_pixels(shot, origin, STATUS_ABOVE_BAR_ROWS) <= 200:
        faults.append("no status text above the bar")
    filled = bar_fill_columns(shot, origin) / BAR_WIDTH
    if abs(filled - expected_fraction) > 0.1:
        faults.append(f"bar filled {filled:.2f}, not about {expected_fraction:.2f}")
    if off_background_pixels(shot, origin, range(BAR_TOP + 2, BAR_TOP + BAR_HEIGHT - 2),
                             range(BAR_LEFT + 2, BAR_LEFT + BAR_WIDTH - 2)) < 5000:
        faults.append("no bar drawn")
    return faults


class ReleaseToolTest(WineTestCase):
    """tuvelu-release.exe, the console build of the release tool, makes a
    release and checks it against the same nginx through WinHTTP."""

    def setUp(self):
        super().setUp()
        if not (tools_dir() / "tuvelu-release.exe").exists():
            self.skipTest("TUVELU_WINE_RELEASE_TOOL is not set")
        self.base = session.drive_c / "Publicar versión"
        shutil.rmtree(self.base, ignore_errors=True)
        self.source = self.base / "archivos 2.0"
        self.source.mkdir(parents=True)
        self.files = {"tuvel.exe": stand_in_bytes(),
                      "manual.pdf": random.Random(5).randbytes(1_100_000),
                      "léame.txt": "Versión 2.0\n".encode("utf-8")}
        for name, data in self.files.items():
            (self.source / name).write_bytes(data)
        self.out = self.base / "salida"

    def tool(self, *args):
        result = session.run(tools_dir() / "tuvelu-release.exe", *args, timeout=RUN_TIMEOUT_S)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def pack(self):
        status, stdout, stderr = self.tool("pack", session.windows_path(self.source),
                                           "--version", "2.0", "--previous", "1.0",
                                           "--out", session.windows_path(self.out))
        self.assertEqual(status, 0, stdout + stderr)
        return (self.out / "ver.info").read_bytes(), (self.out / "update.zip").read_bytes()

    def test_pack_makes_the_bytes_the_linux_build_makes(self):
        version, package = self.pack()
        self.assertEqual(version, b"2.0")
        linux_tool = os.environ.get("TUVELU_RELEASE_TOOL")
        if not linux_tool:
            self.skipTest("TUVELU_RELEASE_TOOL is not set")
        linux_out = Path(tempfile.mkdtemp(prefix="tuvelu-wine-pack-"))
        self.addCleanup(shutil.rmtree, linux_out, ignore_errors=True)
        result = subprocess.run([linux_tool, "pack", str(self.source), "--version", "2.0",
                                 "--out", str(linux_out)], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((linux_out / "update.zip").read_bytes(), package)

    def test_pack_refuses_two_names_that_are_one_file(self):
        (self.source / "LÉAME.TXT").write_bytes(b"otra")
        status, stdout, stderr = self.tool("pack", session.windows_path(self.source),
                                           "--version", "2.0",
                                           "--out", session.windows_path(self.out))
        self.assertEqual(status, 1, stdout + stderr)
        self.assertIn("are one file on Windows", stderr)
        self.assertFalse(self.out.exists())

    def test_check_passes_against_nginx_and_fails_a_server_that_answers_200(self):
        version, package = self.pack()
        server = servers.object_store(version, package)
        base = f"https://localhost:{servers.port}"
        status, stdout, stderr = self.tool("check", base, "--release",
                                           session.windows_path(self.out), "--installed", "1.0")
        self.assertEqual(status, 0, stdout + stderr)
        self.assertIn("result: ready: all 14 checks passed", stdout)
        self.assertNotIn("FAIL", stdout)
        for entry in server.access_log():
            self.assertEqual((entry["tls"], entry["user_agent"]), ("TLSv1.2", USER_AGENT))

        fault = servers.fault_server(version, package)
        fault.plan(PACKAGE_PATH, *[ignore_range()] * 3)
        status, stdout, stderr = self.tool("check", base)
        self.assertEqual(status, 1, stdout + stderr)
        failed = [line for line in stdout.splitlines() if line.startswith("FAIL")]
        self.assertEqual(len(failed), 1, stdout)
        self.assertTrue(failed[0].startswith("FAIL  size probe "), stdout)


class WindowTest(WineTestCase):
    def assert_window_geometry(self, window):
        self.assertTrue(window["found"], "no window titled 1")
        left, top, right, bottom = window["rect"]
        self.assertEqual((right - left, bottom - top), (WINDOW_WIDTH, WINDOW_HEIGHT))
        self.assertEqual(window["client"], [0, 0, WINDOW_WIDTH, WINDOW_HEIGHT],
                         "the client area is the whole window")
        screen = probe("screen-metrics")
        self.assertLessEqual(abs(left - (screen["cx"] - WINDOW_WIDTH) // 2), 1, "centred")
        self.assertLessEqual(abs(top - (screen["cy"] - WINDOW_HEIGHT) // 2), 1, "centred")
        style, exstyle = window["style"], window["exstyle"]
        self.assertTrue(style & WS_POPUP)
        for bit in (WS_CAPTION, WS_THICKFRAME, WS_SYSMENU, WS_MINIMIZEBOX, WS_MAXIMIZEBOX):
            self.assertFalse(style & bit, f"style bit {bit:#x}")
        no_taskbar_button = (exstyle & WS_EX_TOOLWINDOW or window["owner"]) and not (
            exstyle & WS_EX_APPWINDOW)
        self.assertTrue(no_taskbar_button, "no taskbar button")

    def bars_visible(self, window):
        return [c["visible"] for c in window["children"]
                if c["class"].lower() == "msctls_progress32"]

    def screenshot_without_faults(self, find_faults):
        """The first screenshot in which find_faults(shot) finds nothing."""
        last = {}

        def take():
            last["shot"] = session.screenshot()
            last["faults"] = find_faults(last["shot"])
            return not last["faults"]

        if not wait_until(take, 20, interval=0.2):
            handle, name = tempfile.mkstemp(prefix=f"tuvelu-wine-{self._testMethodName}-", suffix=".png")
            os.close(handle)
            path = Path(name)
            last["shot"].save_png(path)
            self.fail(f"{last['faults']}; last screenshot: {path}")
        return last["shot"]

    def test_window_while_checking_has_custom_rounded_frame(self):
        servers.fault_server(b"2.0").plan(VERSION_PATH, *HOLD_IN_CHECKING_LAYOUT)
        app = AppDirectory("ventana comprobando", {"ver.info": b"2.0"})
        self.run_updater(app)

        # The window is shown before the run makes it the active one: the first
        # look can come in between.
        seen = {}

        def active():
            seen["window"] = wait_for_window()
            return seen["window"]["foreground"]

        self.assertTrue(wait_until(active, 10, interval=0.1), "the active window")
        window = seen["window"]
        self.assert_window_geometry(window)
        self.assertEqual(window["region"]["kind"], "complex")
        self.assertTrue(window["region"]["round_rect_15"], window["region"])
        self.assertTrue(window["class_style"] & CS_DROPSHADOW, "drop shadow asked for")
        self.assertEqual(self.bars_visible(window), [False])
        origin = window_origin(window)
        shot = self.screenshot_without_faults(
            lambda shot: custom_frame_faults(shot, origin) + status_alone_faults(shot, origin))
        keep_screenshot(shot, "checking", window["rect"])

        self.assertEqual(status_of(self.program), EXIT_NORMAL)

    def test_bar_shown_while_downloading_and_hidden_while_installing(self):
        package = {"ver.info": b"2.0", "tuvel.exe": stand_in_bytes(),
                   "datos.bin": random.Random(2).randbytes(1_200_000)}
        package_bytes = make_package(package)
        # The second piece is held back, so the window stays in the
        # downloading layout with the first piece shown on the bar.
        fault = servers.fault_server(b"2.0", package_bytes)
        fault.plan(PACKAGE_PATH, serve(), serve(), stall(HOLD_S, then=serve()))
        # A file of the application that another program holds open without
        # sharing its deletion: the installation refuses the package and ends
        # in the files failure, whose message keeps the window in the
        # installing layout.
        app = AppDirectory("ventana descargando", {"ver.info": b"1.0", "datos.bin": b"viejo"})
        holder = session.start_program(tools_dir() / "winprobe.exe", "hold-file",
                                       f"{app.windows_path}\\datos.bin")
        self.addCleanup(holder.stop)
        self.assertTrue(wait_until(lambda: b'"held":true' in holder.output(), 30), holder.output())
        program = self.run_updater(app)

        def pieces_asked():
            return len([r for r in fault.requests_for(PACKAGE_PATH) if r.method == "GET"])

        self.assertTrue(wait_until(lambda: pieces_asked() == 2, RUN_TIMEOUT_S),
                        f"the second piece was never asked for; windows: {visible_windows()}")
        window = wait_for_window()
        self.assert_window_geometry(window)
        self.assertEqual(self.bars_visible(window), [True])
        origin = window_origin(window)
        shot = self.screenshot_without_faults(lambda shot: custom_frame_faults(shot, origin)
                                              + downloading_faults(shot, origin,
                                                                   524288 / len(package_bytes)))
        keep_screenshot(shot, "downloading", window["rect"])
        self.assertEqual(visible_windows(), [("1", window["class"])], "nothing else on screen")
        self.assertEqual(pieces_asked(), 2, "still waiting for the second piece")

        box = wait_for_box(move_to=(0, 0))
        self.assert_box(box, FILES_FAILURE, "warning")
        window = wait_for_window()
        self.assertEqual(self.bars_visible(window), [False])
        shot = self.screenshot_without_faults(
            lambda shot: custom_frame_faults(shot, origin) + status_alone_faults(shot, origin))
        keep_screenshot(shot, "installing", window["rect"])
        keep_screenshot(shot, "message-box", box["rect"])
        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_FILES_FAILURE)
        self.assertNotIn("ver.info", app.names())
        self.assertNotIn("update.zip", app.names())
        self.assertEqual((app.path / "datos.bin").read_bytes(), b"viejo")

    def test_texts_on_screen_are_the_expected_ones_in_their_fonts(self):
        # One run through every layout: the main program is missing, so the
        # box that says so holds the checking layout on screen and forces the
        # update; the second piece is held back with the bar at a known
        # percentage; the package is corrupt, so the box of the files failure
        # holds the installing layout.
        package_bytes = bytearray(make_package(
            {"ver.info": b"2.0", "datos.bin": random.Random(3).randbytes(1_200_000)}))
        package_bytes[len(package_bytes) // 2] ^= 0x55
        package_bytes = bytes(package_bytes)
        percent = 524288 * 100 // len(package_bytes)
        fault = servers.fault_server(b"2.0", package_bytes)
        fault.plan(PACKAGE_PATH, serve(), serve(), stall(HOLD_S, then=serve()))
        app = AppDirectory("textos", {"ver.info": b"2.0"}, with_main_program=False)
        program = self.run_updater(app)

        # (layout, box that holds it or None, [(rect, text, font)])
        layouts = [
            ("checking", MAIN_PROGRAM_MISSING_BEFORE_UPDATE,
             [(STATUS_ALONE_RECT, "Tuvel - Comprobando actualizaciones", STATUS_FONT)]),
            ("downloading", None,
             [(STATUS_ABOVE_BAR_RECT, "Tuvel - Descargando actualizaciones", STATUS_FONT),
              (BAR_RECT, f"{percent}% descargado", BAR_FONT)]),
            ("installing", FILES_FAILURE,
             [(STATUS_ALONE_RECT, "Tuvel - Instalando actualizaciones", STATUS_FONT)]),
        ]
        for layout, box_text, texts in layouts:
            with self.subTest(layout=layout):
                box = {}
                try:
                    if box_text is not None:
                        box = wait_for_box(move_to=(0, 0))
                        self.assert_box(box, box_text, "warning")
                    else:
                        self.assertTrue(wait_until(
                            lambda: len([r for r in fault.requests_for(PACKAGE_PATH)
                                         if r.method == "GET"]) == 2, RUN_TIMEOUT_S),
                            f"the second piece was never asked for; windows: {visible_windows()}")
                    origin = window_origin(wait_for_window())
                    self.screenshot_without_faults(lambda shot: [
                        fault for rect, text, font in texts
                        for fault in text_faults(shot, origin, rect, text, font)])
                finally:
                    # The run goes on to the next layout whatever this one showed.
                    if box.get("found"):
                        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_FILES_FAILURE)
        names = app.names()
        for name in ("ver.info", "update.zip", "datos.bin"):
            self.assertNotIn(name, names, "corrupt package: nothing placed, both files deleted")

    def test_frame_choice_from_build_and_composition(self):
        # (Windows version, build, composition on, window-manager rounding)
        cases = [("win10", WINDOW_MANAGER_ROUNDING_BUILD, 1, True),
                 ("win7", WINDOW_MANAGER_ROUNDING_BUILD, 0, False)]
        try:
            for version, build, composition, window_manager_rounds in cases:
                with self.subTest(version=version, build=build):
                    session.set_windows_version(version, build)
                    system = probe("screen-metrics")
                    self.assertEqual((system["build"], system["composition"], system["remote_session"]),
                                     (build, composition, 0), "what the system reports")
                    self.check_frame(f"marco {version}", window_manager_rounds)
        finally:
            session.set_windows_version("win10", CUSTOM_FRAME_BUILD)

    def check_frame(self, name, window_manager_rounds):
        servers.fault_server(b"2.0").plan(VERSION_PATH, *HOLD_IN_CHECKING_LAYOUT)
        app = AppDirectory(name, {"ver.info": b"2.0"})
        program = self.run_updater(app)

        window = wait_for_window()
        self.assert_window_geometry(window)
        origin = window_origin(window)
        if window_manager_rounds:
            self.assertEqual(window["region"]["kind"], "none", "no region of its own")
            self.assertFalse(window["class_style"] & CS_DROPSHADOW, "no drop shadow asked for")
            # Wine draws no rounding of its own: the corners stay square, and
            # the program paints no border.
            frame_faults = square_unframed_faults
        else:
            self.assertTrue(window["region"]["round_rect_15"], window["region"])
            self.assertTrue(window["class_style"] & CS_DROPSHADOW, "drop shadow asked for")
            frame_faults = custom_frame_faults
        self.screenshot_without_faults(
            lambda shot: frame_faults(shot, origin) + status_alone_faults(shot, origin))
        self.assertEqual(status_of(program), EXIT_NORMAL)
        program.stop()
        servers.stop()


if __name__ == "__main__":
    unittest.main()
