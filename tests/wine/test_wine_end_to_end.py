"""The x86_64 Windows updater as a real process under wine64 in Xvfb.

One Wine prefix and one X display serve the whole module. Each test lays out
its own application directory (whose path holds blanks) inside the prefix,
puts one server on the update server's port (nginx for the real paths, the
fault-injecting server for the rest, or nothing), runs tuvelu.exe there and
watches it from outside: the window probe reads its window and message boxes
and presses OK, a screenshot shows what was painted, and the stand-in main
program records the command line it was started with.

Environment (set by tests/wine/wine.cmake):
  TUVELU_WINE_UPDATER  tuvelu.exe built for https://localhost:TUVELU_WINE_PORT,
                       or a build directory that holds it
  TUVELU_WINE_PROBE    winprobe.exe
  TUVELU_WINE_STAND_IN stand_in_main.exe
  TUVELU_WINE_PORT     the update server's port
"""

import io
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import winesession
from winesession import WineSession, wait_until
import wineservers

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
MAIN_PROGRAM_MISSING_BEFORE_UPDATE = (
    "Faltan archivos del sistema Tuvel. Verifique la configuración del antivirus de su "
    "sistema.\r\nSe reinstalara la última actualización.")
MAIN_PROGRAM_MISSING_AT_HAND_OVER = (
    "Faltan archivos del sistema Tuvel.\r\n"
    "Verifique la configuración del antivirus de su sistema, y vuelva a iniciar el sistema "
    "para reinstalar la actualización.")

# Exit statuses of tuvelu.exe (driver/update_run.h).
EXIT_NORMAL = 0
EXIT_SECOND_INSTANCE = 3
EXIT_FILES_FAILURE = 10 + 3
EXIT_DOWNLOAD_FAILURE = 10 + 4

# The window at 96 dpi, in pixels.
WINDOW_WIDTH, WINDOW_HEIGHT = 466, 83
STATUS_ALONE_ROWS = range(24, 49)    # status line top 360 twips, height 375
STATUS_ABOVE_BAR_ROWS = range(13, 38)  # status line top 200 twips
BAR_LEFT, BAR_TOP, BAR_WIDTH, BAR_HEIGHT = 16, 41, 433, 20
BACKGROUND = (240, 240, 240)
BORDER = (180, 180, 180)
ROOT_WINDOW = (0, 0, 0)  # Xvfb runs with a black root window (-br)

WS_CAPTION, WS_THICKFRAME, WS_SYSMENU = 0x00C00000, 0x00040000, 0x00080000
WS_POPUP, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x80000000, 0x00020000, 0x00010000
WS_EX_TOOLWINDOW, WS_EX_APPWINDOW = 0x00000080, 0x00040000
CS_DROPSHADOW = 0x00020000
FILE_ATTRIBUTE_READONLY = 0x1

# Process starts and message boxes take well under a second here; these only
# bound how long a broken run can hold the suite.
BOX_TIMEOUT_MS = 60000
RUN_TIMEOUT_S = 60

session = None
servers = None


def setUpModule():
    global session, servers
    for name in ("TUVELU_WINE_UPDATER", "TUVELU_WINE_PROBE", "TUVELU_WINE_STAND_IN"):
        if not os.environ.get(name):
            raise unittest.SkipTest(f"{name} is not set; run these tests through ctest")
    updater = locate_updater(Path(os.environ["TUVELU_WINE_UPDATER"]))
    started = time.monotonic()
    servers = wineservers.Servers(int(os.environ.get("TUVELU_WINE_PORT", "46443")))
    try:
        session = WineSession(windows_version="win10", build=CUSTOM_FRAME_BUILD)
        session.start(os.environ["TUVELU_WINE_PROBE"])
    except BaseException:
        servers.close()
        raise
    tools = session.drive_c / "tuvelu-tests"
    shutil.copy2(updater, tools / "tuvelu.exe")
    shutil.copy2(os.environ["TUVELU_WINE_STAND_IN"], tools / "tuvel.exe")
    print(f"\nWine prefix and display ready in {time.monotonic() - started:.1f} s", flush=True)


def tearDownModule():
    if session is not None:
        session.close()
    if servers is not None:
        servers.close()


def locate_updater(path):
    if path.is_file():
        return path
    found = sorted(path.rglob("tuvelu.exe")) if path.is_dir() else []
    if not found:
        raise unittest.SkipTest(f"no tuvelu.exe at {path}")
    return found[0]


# Build numbers that RtlGetVersion reports (win10 composition on, local):
# below 22100 the window cuts its own rounded shape, from 22100 on the window
# manager rounds it.
CUSTOM_FRAME_BUILD = 22000
WINDOW_MANAGER_ROUNDING_BUILD = 22631


# ---------------------------------------------------------------- helpers

def tools_dir():
    return session.drive_c / "tuvelu-tests"


def probe(*args, timeout=120):
    result = session.run(tools_dir() / "winprobe.exe", *args, timeout=timeout)
    lines = result.stdout.decode("utf-8").strip().splitlines()
    if not lines:
        raise AssertionError(f"winprobe {args} printed nothing (status {result.returncode})")
    return json.loads(lines[-1])


def wait_for_box(move_to=None):
    args = ["wait-box", "--caption", APP_TITLE, "--timeout-ms", str(BOX_TIMEOUT_MS)]
    if move_to:
        args += ["--move-to", f"{move_to[0]},{move_to[1]}"]
    return probe(*args)


def press_ok():
    return probe("press-ok", "--caption", APP_TITLE, "--timeout-ms", str(BOX_TIMEOUT_MS))


def wait_for_window(timeout_ms=BOX_TIMEOUT_MS):
    return probe("wait-window", "--title", "1", "--timeout-ms", str(timeout_ms))


def make_package(files):
    """A ZIP package made by Python's zipfile, with top-level file entries."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def stand_in_bytes():
    return (tools_dir() / "tuvel.exe").read_bytes()


class AppDirectory:
    """An application directory in the prefix, holding tuvelu.exe."""

    def __init__(self, name, files, with_main_program=True):
        self.path = session.drive_c / "Tuvel pruebas" / f"Aplicacion {name} 1"
        if self.path.exists():
            shutil.rmtree(self.path)
        self.path.mkdir(parents=True)
        shutil.copy2(tools_dir() / "tuvelu.exe", self.path / "tuvelu.exe")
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
        program.stop()
        raise AssertionError(f"tuvelu.exe still ran after {timeout} s")


class WineTestCase(unittest.TestCase):
    def setUp(self):
        self.program = None
        self.artefacts = []

    def tearDown(self):
        if self.program is not None:
            self.program.stop()
        servers.stop()

    def run_updater(self, app):
        self.program = app.start_updater()
        return self.program

    def assert_box(self, box, text, icon):
        self.assertTrue(box["found"], "no message box appeared")
        self.assertEqual(box["title"], APP_TITLE)
        self.assertEqual(box["text"], text)
        self.assertEqual([b["id"] for b in box["buttons"]], [1], "one OK button only")
        self.assertEqual(box["icon"], icon, box.get("icon_scores"))

    def screenshot_when(self, condition, what):
        """A screenshot taken once condition(shot) holds: the window shows
        before it paints, so the test waits for a painted pixel."""
        shots = []

        def take():
            shots.append(session.screenshot())
            return condition(shots[-1])

        if not wait_until(take, 20, interval=0.2):
            path = Path(tempfile.gettempdir()) / f"tuvelu-wine-{self.id()}.png"
            shots[-1].save_png(path)
            self.fail(f"the screen never showed {what}; last screenshot: {path}")
        return shots[-1]


# ---------------------------------------------------------------- runs


class HandOverTest(WineTestCase):
    def test_no_update_starts_main_program_from_directory_with_blanks(self):
        servers.object_store({"ver.info": b"2.0"})
        app = AppDirectory("sin actualizacion", {"ver.info": b"2.0\r\n", "config.ini": b"x=1"})

        status = status_of(self.run_updater(app))

        self.assertEqual(status, EXIT_NORMAL)
        self.assertEqual(app.recorded_command_line(), app.expected_command_line())
        self.assertEqual((app.path / "ver.info").read_bytes(), b"2.0\r\n")
        self.assertEqual(app.names(), ["command-line.txt", "config.ini", "tuvel.exe",
                                       "tuvelu.exe", "ver.info"])

    def test_update_installed_then_main_program_started(self):
        package = {
            "tuvel.exe": stand_in_bytes(),
            "ver.info": b"2.0",
            # Three pieces of 512 KiB, the last one short.
            "datos.bin": bytes((i * 7 + i // 1000) % 256 for i in range(1_200_000)),
            "Léame.txt": "Versión 2.0 del sistema Tuvel\r\n".encode("cp1252"),
        }
        servers.object_store({"ver.info": b"2.0", "update.zip": make_package(package)})
        app = AppDirectory("con actualizacion", {"ver.info": b"1.0", "config.ini": b"x=1",
                                                 "datos.bin": b"old data"})

        status = status_of(self.run_updater(app))

        self.assertEqual(status, EXIT_NORMAL)
        for name, data in package.items():
            self.assertEqual((app.path / name).read_bytes(), data, name)
        self.assertFalse((app.path / "update.zip").exists())
        self.assertEqual((app.path / "config.ini").read_bytes(), b"x=1")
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

    def test_download_failure_when_size_probe_answered_200(self):
        fault = servers.fault_server({"ver.info": b"2.0", "update.zip": make_package(
            {"ver.info": b"2.0"})}, head_status=200)
        app = AppDirectory("descarga fallida", {"ver.info": b"1.0"})
        program = self.run_updater(app)

        box = wait_for_box()
        self.assert_box(box, DOWNLOAD_FAILURE, "warning")
        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_DOWNLOAD_FAILURE)
        self.assertEqual(app.names(), ["tuvel.exe", "tuvelu.exe"],
                         "ver.info deleted, no update.zip, main program not started")
        requests = [(r.method, r.path) for r in fault.requests()]
        self.assertEqual(requests.count(("HEAD", "/tuvel-setup/update/update.zip")), 3)
        self.assertNotIn(("GET", "/tuvel-setup/update/update.zip"), requests)

    def test_missing_main_program_reported_before_and_after_update(self):
        # A package without tuvel.exe: the update is forced, then the hand-over
        # finds no main program either. A second updater started while the
        # first waits at its first message ends at once.
        package = {"ver.info": b"2.0", "datos.bin": b"datos nuevos"}
        servers.object_store({"ver.info": b"2.0", "update.zip": make_package(package)})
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


# ---------------------------------------------------------------- the window


def window_origin(window):
    return window["rect"][0], window["rect"][1]


def dark_pixels(shot, origin, rows):
    x0, y0 = origin
    return sum(1 for y in rows for x in range(x0 + 2, x0 + WINDOW_WIDTH - 2)
               if sum(shot.pixel(x, y0 + y)) < 3 * 100)


def off_background_pixels(shot, origin, rows, columns):
    x0, y0 = origin
    return sum(1 for y in rows for x in columns if shot.pixel(x0 + x, y0 + y) != BACKGROUND)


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

    def progress_bars(self, window):
        return [c for c in window["children"] if c["class"].lower() == "msctls_progress32"]

    def test_window_while_checking_has_custom_rounded_frame(self):
        servers.fault_server({"ver.info": b"2.0"}, stall_version_seconds=8)
        app = AppDirectory("ventana comprobando", {"ver.info": b"2.0"})
        self.run_updater(app)

        window = wait_for_window()
        self.assert_window_geometry(window)
        self.assertEqual(window["region"]["kind"], "complex")
        self.assertTrue(window["region"]["round_rect_15"], window["region"])
        if window["class_style"] is not None:
            self.assertTrue(window["class_style"] & CS_DROPSHADOW)
        bars = self.progress_bars(window)
        self.assertEqual([b["visible"] for b in bars], [False])

        x0, y0 = origin = window_origin(window)
        # The corner pixels lie outside the rounded region: the root window
        # shows through. The border is painted on the left and top edges.
        shot = self.screenshot_when(
            lambda s: s.pixel(x0 + 1, y0 + 41) == BACKGROUND and s.pixel(x0, y0 + 41) == BORDER,
            "the painted window")
        for corner in [(x0, y0), (x0 + WINDOW_WIDTH - 1, y0), (x0, y0 + WINDOW_HEIGHT - 1),
                       (x0 + WINDOW_WIDTH - 1, y0 + WINDOW_HEIGHT - 1), (x0 + 1, y0 + 1)]:
            self.assertEqual(shot.pixel(*corner), ROOT_WINDOW, f"corner {corner}")
        for y in (10, 41, 70):
            self.assertEqual(shot.pixel(x0, y0 + y), BORDER, f"left edge, row {y}")
            self.assertEqual(shot.pixel(x0 + 1, y0 + y), BACKGROUND, f"inside, row {y}")
        for x in (10, 233, 450):
            self.assertEqual(shot.pixel(x0 + x, y0), BORDER, f"top edge, column {x}")
            self.assertEqual(shot.pixel(x0 + x, y0 + 1), BACKGROUND, f"inside, column {x}")
        self.assertGreater(dark_pixels(shot, origin, STATUS_ALONE_ROWS), 200, "status text")
        self.assertEqual(dark_pixels(shot, origin, range(2, 22)), 0, "nothing above the text")
        self.assertEqual(off_background_pixels(shot, origin, range(51, 70),
                                               range(BAR_LEFT, BAR_LEFT + BAR_WIDTH)), 0,
                         "no bar below the status line")

        self.assertEqual(status_of(self.program), EXIT_NORMAL)

    def test_bar_shown_while_downloading_and_hidden_while_installing(self):
        package = {"ver.info": b"2.0", "tuvel.exe": stand_in_bytes(),
                   "datos.bin": bytes(range(256)) * 5000}
        # The second piece is held back, so the window stays in the
        # downloading layout with the first piece shown on the bar.
        servers.fault_server({"ver.info": b"2.0", "update.zip": make_package(package)},
                             stall_piece=1, stall_piece_seconds=8)
        # A read-only file that the package replaces: the installation cannot
        # delete it and ends in the files failure, whose message keeps the
        # window in the installing layout.
        app = AppDirectory("ventana descargando", {"ver.info": b"1.0", "datos.bin": b"viejo"})
        os.chmod(app.path / "datos.bin", stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        program = self.run_updater(app)

        window = wait_until(lambda: self.downloading(wait_for_window()), 30)
        self.assertTrue(window, "the bar never showed")
        self.assert_window_geometry(window)
        origin = window_origin(window)
        shot = self.screenshot_when(
            lambda s: off_background_pixels(s, origin, range(BAR_TOP + 2, BAR_TOP + BAR_HEIGHT - 2),
                                            range(BAR_LEFT + 2, BAR_LEFT + BAR_WIDTH - 2)) > 1000,
            "the progress bar")
        self.assertGreater(dark_pixels(shot, origin, STATUS_ABOVE_BAR_ROWS), 200, "status text")

        box = wait_for_box(move_to=(0, 0))
        self.assert_box(box, FILES_FAILURE, "warning")
        window = wait_for_window()
        self.assertEqual([b["visible"] for b in self.progress_bars(window)], [False])
        shot = self.screenshot_when(
            lambda s: off_background_pixels(s, origin, range(51, 70),
                                            range(BAR_LEFT, BAR_LEFT + BAR_WIDTH)) == 0,
            "the window without the bar")
        self.assertGreater(dark_pixels(shot, origin, STATUS_ALONE_ROWS), 200, "status text")
        self.assertTrue(press_ok()["pressed"])

        self.assertEqual(status_of(program), EXIT_FILES_FAILURE)
        self.assertNotIn("ver.info", app.names())
        self.assertNotIn("update.zip", app.names())
        self.assertEqual((app.path / "datos.bin").read_bytes(), b"viejo")

    def downloading(self, window):
        bars = self.progress_bars(window) if window.get("found") else []
        return window if bars and bars[0]["visible"] else None

    def test_window_manager_rounding_from_build_22100(self):
        session.set_build(WINDOW_MANAGER_ROUNDING_BUILD)
        try:
            servers.fault_server({"ver.info": b"2.0"}, stall_version_seconds=8)
            app = AppDirectory("ventana redondeada", {"ver.info": b"2.0"})
            self.run_updater(app)

            window = wait_for_window()
            self.assert_window_geometry(window)
            self.assertEqual(window["region"]["kind"], "none", "no region of its own")
            if window["class_style"] is not None:
                self.assertFalse(window["class_style"] & CS_DROPSHADOW)
            x0, y0 = origin = window_origin(window)
            # Wine draws no rounding of its own: the corners stay square, and
            # the program paints no border.
            shot = self.screenshot_when(
                lambda s: dark_pixels(s, origin, STATUS_ALONE_ROWS) > 200, "the painted window")
            for point in [(x0, y0), (x0, y0 + 41), (x0 + 233, y0), (x0 + 1, y0 + 1)]:
                self.assertEqual(shot.pixel(*point), BACKGROUND, f"pixel {point}")
            self.assertEqual(status_of(self.program), EXIT_NORMAL)
        finally:
            session.set_build(CUSTOM_FRAME_BUILD)


if __name__ == "__main__":
    unittest.main()
