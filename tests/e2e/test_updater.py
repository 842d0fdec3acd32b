"""The real tuvelu binary (built for https://localhost:PORT) in temporary
application directories, against nginx and the fault server on loopback.

Each run gets a copy of the updater and a stand-in main program "tuvel.exe",
a shell script that appends its version and command line to a record file
outside the application directory. Message boxes print on standard error;
their texts are asserted exactly.
"""

import codecs
import os
import pty
import random
import re
import select
import shutil
import subprocess
import tempfile
import time
import tty
import unittest

import download_rows
import testservers as ts

UPDATER = os.environ.get("TUVELU_E2E_UPDATER", "")
# The same updater built with the test-only publisher key, and its private key.
SIGNED_UPDATER = os.environ.get("TUVELU_E2E_SIGNED_UPDATER", "")
PACKAGE_KEY = os.environ.get("TUVELU_TEST_PACKAGE_KEY", "")
# The updater built to fetch four pieces at once.
PARALLEL_UPDATER = os.environ.get("TUVELU_E2E_PARALLEL_UPDATER", "")
PORT = int(os.environ.get("TUVELU_E2E_PORT", "47443"))

CAPTION = "Tuvel - Instalador de actualizaciones"
CONNECTION_WARNING = (
    "Hay fallas de conexión a internet en esta PC.\r\n"
    "Compruebe que está conectado a internet para poder comprobar si hay actualizaciones.")
MISSING_FILES_WARNING = (
    "Faltan archivos del sistema Tuvel. Verifique la configuración del antivirus de su sistema.\r\n"
    "Se reinstalara la última actualización.")
MAIN_PROGRAM_MISSING = (
    "Faltan archivos del sistema Tuvel.\r\n"
    "Verifique la configuración del antivirus de su sistema, y vuelva a iniciar el sistema "
    "para reinstalar la actualización.")
DOWNLOAD_FAILURE = (
    "Hay fallas de conexión a internet en esta PC.\r\n"
    "Compruebe que está conectado a internet para poder descargar las actualizaciones.")
FILES_FAILURE = (
    "No se puede realizar modificaciones en los archivos del sistema Tuvel.\r\n"
    "Cierre el sistema si está abierto, e intente iniciar el sistema de nuevo.")
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Chrome/142.0.0.0 Safari/537.36")
SWITCH = "-actualizacionCompletada"

EXIT_NORMAL, EXIT_SECOND_INSTANCE = 0, 3
EXIT_DOWNLOAD_FAILURE, EXIT_FILES_FAILURE = 14, 13

CHUNK = 524288

certificates = None


def setUpModule():
    global certificates
    if not UPDATER or os.geteuid() != 0:
        raise unittest.SkipTest("needs root and TUVELU_E2E_UPDATER (run through ctest)")
    certificates = ts.TrustedCertificates().start()


def tearDownModule():
    if certificates is not None:
        certificates.stop()


def stand_in(version, record):
    """A stand-in main program: records "version NUL argv0 NUL args... NUL"
    as one line; with --linger as its only argument it runs until killed."""
    return ("#!/bin/sh\n"
            "# stand-in main program %(version)s\n"
            "if [ \"$1\" = --linger ]; then while :; do sleep 1; done; fi\n"
            "{ printf '%%s\\0' %(version)s \"$0\" \"$@\"; printf '\\n'; } >> '%(record)s'\n"
            % dict(version=version, record=record)).encode()


def message_boxes(stderr):
    """The message boxes printed on standard error: [(icon kind, text)]."""
    pattern = r"\[(error|advertencia)\] " + re.escape(CAPTION) + r"\n((?:[^\r\n]|\r\n)*)\n"
    return re.findall(pattern, stderr)


def release(version="2.0", with_main_program=True, size=1200000):
    """The entries of a release package: new ver.info, stand-in, a large
    incompressible file (so the download takes several pieces) and a file
    with a non-ASCII name."""
    entries = {}
    if with_main_program:
        entries["tuvel.exe"] = None  # filled per test: it names the record file
    entries["manual.pdf"] = random.Random(version).randbytes(size)
    entries["léame.txt"] = ("Versión %s\n" % version).encode()
    entries["ver.info"] = version.encode()
    return entries


class Run:
    def __init__(self, status, stderr):
        self.status = status
        self.stderr = stderr
        self.boxes = message_boxes(stderr)


class AppDirectory:
    """A temporary application directory holding a copy of the updater,
    optionally a stand-in main program and an installed ver.info."""

    def __init__(self, work, name="app", version=b"1.0", main_program=True, files=None,
                 updater=None):
        self.path = os.path.join(work, name)
        os.makedirs(self.path)
        self.record = os.path.join(work, name.replace("/", "_") + ".record")
        self.updater = os.path.join(self.path, "tuvelu")
        shutil.copy2(updater or UPDATER, self.updater)
        if version is not None:
            self.write("ver.info", version)
        if main_program:
            self.write("tuvel.exe", stand_in("1.0", self.record), executable=True)
        for name_, data in (files or {}).items():
            self.write(name_, data)

    def write(self, name, data, executable=False):
        path = os.path.join(self.path, name)
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, 0o755 if executable else 0o644)

    def snapshot(self):
        """Every entry under the directory: relative path -> (mode, bytes)."""
        entries = {}
        for directory, subdirectories, files in os.walk(self.path):
            for name in subdirectories + files:
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, self.path)
                mode = os.lstat(path).st_mode
                data = None
                if os.path.isfile(path):
                    with open(path, "rb") as source:
                        data = source.read()
                entries[relative] = (mode, data)
        return entries

    def files(self):
        return sorted(os.listdir(self.path))

    def read(self, name):
        with open(os.path.join(self.path, name), "rb") as source:
            return source.read()

    def run(self, env=None, timeout=300):
        result = subprocess.run([self.updater], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout, env=dict(os.environ, **(env or {})))
        return Run(result.returncode, result.stderr.decode("utf-8"))

    def run_measured(self, timeout=300):
        """Runs the updater under GNU time; returns (Run, its peak resident
        memory in KiB). (A process started straight from this one would
        count this one's memory too: Linux keeps the peak from before exec.)"""
        with tempfile.NamedTemporaryFile(mode="r") as measure:
            result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", measure.name, "-q", self.updater],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, timeout=timeout)
            peak = int(measure.read().split()[-1])
        return Run(result.returncode, result.stderr.decode("utf-8")), peak

    def starts(self, expected=1, patience=10):
        """The stand-in's recorded starts: [(version, argv0, args...)]. Waits
        until `expected` starts are there (the updater does not wait for the
        program it starts), or a little while when none is expected."""
        deadline = time.monotonic() + (patience if expected else 1)
        while True:
            records = []
            if os.path.exists(self.record):
                with open(self.record, "rb") as source:
                    for line in source.read().decode("utf-8").split("\n"):
                        if line:
                            records.append(tuple(line.split("\0")[:-1]))
            if (expected and len(records) >= expected) or time.monotonic() > deadline:
                return records
            time.sleep(0.05)

    def main_program(self):
        return os.path.join(self.path, "tuvel.exe")


class E2ETestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tuvelu-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def app(self, **kwargs):
        return AppDirectory(self.work, **kwargs)

    def package(self, app, entries):
        """The package bytes for `entries`, whose stand-in records to app's
        record file."""
        entries = dict(entries)
        if "tuvel.exe" in entries:
            entries["tuvel.exe"] = stand_in(entries["ver.info"].decode(), app.record)
        return ts.make_package(entries), entries

    def nginx(self, version, package, tls="TLSv1.2", resumption=True):
        root = ts.publish_release(os.path.join(self.work, "www"), version, package)
        server = ts.NginxServer(os.path.join(self.work, "nginx"), PORT, root,
                                certificates.certificate, certificates.key, tls=tls,
                                resumption=resumption).start()
        self.addCleanup(server.stop)
        return server

    def fault_server(self, version, package, certificate=None, key=None):
        server = ts.FaultServer(PORT, certificate or certificates.certificate,
                                key or certificates.key,
                                objects={ts.VERSION_PATH: version, ts.PACKAGE_PATH: package}).start()
        self.addCleanup(server.stop)
        return server

    def assertInstalled(self, app, entries, untouched):
        for name, data in entries.items():
            self.assertEqual(app.read(name), data, name)
        for name, data in untouched.items():
            self.assertEqual(app.read(name), data, name)
        self.assertEqual(app.files(), sorted(set(entries) | set(untouched) | {"tuvelu"}))

    def assertFailedCleanly(self, app, before, run, status, text):
        """A failure exit: its one message, ver.info and update.zip gone,
        every other entry as it was, nothing started."""
        self.assertEqual(run.status, status, run.stderr)
        self.assertEqual(run.boxes, [("advertencia", text)])
        expected = {k: v for k, v in before.items() if k not in ("ver.info", "update.zip")}
        self.assertEqual(app.snapshot(), expected)
        self.assertEqual(app.starts(expected=0), [])


def package_requests(log):
    return [e for e in log if e["uri"] == ts.PACKAGE_PATH]


class NoUpdate(E2ETestCase):
    def test_equal_versions_start_the_main_program_and_change_nothing(self):
        for name in ("app", "Mis programas/Tuvel ñandú 2"):
            with self.subTest(directory=name):
                app = AppDirectory(self.work, name=name, files={"config.ini": b"x=1\r\n"})
                server = self.fault_server(b"1.0", b"not used")
                before = app.snapshot()
                run = app.run()
                server.stop()
                self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
                self.assertEqual(run.boxes, [])
                self.assertEqual(app.starts(), [("1.0", app.main_program(), SWITCH)])
                self.assertEqual(app.snapshot(), before)
                self.assertIn("Tuvel - Comprobando actualizaciones\n", run.stderr)
                (request,) = server.requests
                self.assertEqual((request.method, request.path), ("GET", ts.VERSION_PATH))
                self.assertRegex(request.query, r"^avoidTheCaches=[0-9]+([.,][0-9]+)?$")


class Update(E2ETestCase):
    def test_installs_the_release_then_finds_nothing_to_do(self):
        for name in ("app", "Mis programas/Tuvel ñandú"):
            with self.subTest(directory=name):
                work = os.path.join(self.work, str(len(os.listdir(self.work))))
                os.makedirs(work)
                app = AppDirectory(work, name=name, files={"config.ini": b"x=1\r\n",
                                                           "manual.pdf": b"old manual"})
                package, entries = self.package(app, release())
                root = ts.publish_release(os.path.join(work, "www"), b"2.0", package)
                with ts.NginxServer(os.path.join(work, "nginx"), PORT, root,
                                    certificates.certificate, certificates.key) as nginx:
                    # A main program still running is stopped for the update.
                    running = subprocess.Popen([app.main_program(), "--linger"])
                    self.addCleanup(lambda: running.poll() is None and running.kill())
                    time.sleep(0.2)

                    run = app.run()
                    self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
                    self.assertEqual(run.boxes, [])
                    self.assertEqual(running.wait(timeout=10), -9)
                    self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})
                    self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])
                    self.assertShowsTheDownload(run.stderr)
                    self.assertRequestsOfAnUpdate(nginx.access_log(), len(package))
                    # One full handshake a run; every later connection resumes it.
                    self.assertEqual([e["session_reused"] for e in nginx.access_log()],
                                     [".", "r", "r", "r", "r"])

                    second = app.run()
                    self.assertEqual(second.status, EXIT_NORMAL, second.stderr)
                    self.assertEqual(second.boxes, [])
                    self.assertEqual(len(app.starts(expected=2)), 2)
                    self.assertEqual([e["uri"] for e in nginx.access_log()[-1:]], [ts.VERSION_PATH])
                    self.assertEqual(len(nginx.access_log()), 6)

    def test_a_folder_under_a_package_file_name_is_set_aside_whole(self):
        # Someone's folder where the release has a file: it goes aside under
        # a free name with all it holds, and the release installs.
        app = self.app()
        os.makedirs(os.path.join(app.path, "datos.bin"))
        app.write("datos.bin/mis-datos.txt", b"mios")
        entries = release(size=1000)
        entries["datos.bin"] = b"datos nuevos"
        package, entries = self.package(app, entries)
        self.fault_server(b"2.0", package)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [])
        for name, data in entries.items():
            self.assertEqual(app.read(name), data, name)
        self.assertEqual(app.read("datos.bin-1/mis-datos.txt"), b"mios")
        self.assertEqual(app.files(), sorted(set(entries) | {"datos.bin-1", "tuvelu"}))
        self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])

    def test_a_server_that_refuses_resumption_gets_full_handshakes(self):
        app = self.app(files={"config.ini": b"x=1\r\n"})
        package, entries = self.package(app, release())
        nginx = self.nginx(b"2.0", package, resumption=False)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [])
        self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})
        self.assertNotIn("Reintentando", run.stderr)
        self.assertRequestsOfAnUpdate(nginx.access_log(), len(package))
        self.assertEqual([e["session_reused"] for e in nginx.access_log()], ["."] * 5)

    def assertShowsTheDownload(self, stderr):
        lines = stderr.split("\n")
        statuses = [line for line in lines if line.startswith("Tuvel - ")]
        self.assertEqual(statuses, ["Tuvel - Comprobando actualizaciones",
                                    "Tuvel - Descargando actualizaciones",
                                    "Tuvel - Instalando actualizaciones"])
        bars = [line for line in lines if line.startswith("[")]
        self.assertEqual(bars[0], "[" + "." * 30 + "] 0% descargado")
        self.assertEqual(bars[-1], "[" + "#" * 30 + "] 100% descargado")

    def assertRequestsOfAnUpdate(self, log, size):
        self.assertEqual(len(log), 5, log)
        version, probe, *pieces = log
        self.assertEqual((version["method"], version["uri"], version["status"]),
                         ("GET", ts.VERSION_PATH, "200"))
        self.assertEqual((probe["method"], probe["uri"], probe["range"], probe["status"]),
                         ("HEAD", ts.PACKAGE_PATH, "bytes=0-", "206"))
        self.assertEqual([(p["method"], p["range"], p["status"]) for p in pieces],
                         [("GET", "bytes=0-524287", "206"), ("GET", "bytes=524288-1048575", "206"),
                          ("GET", "bytes=1048576-%d" % (size - 1), "206")])
        self.assertEqual(len({e["query"] for e in [probe] + pieces}), 1)
        self.assertRegex(probe["query"], r"^avoidTheCaches=[0-9]+([.,][0-9]+)?$")
        for entry in log:
            self.assertEqual(entry["user_agent"], USER_AGENT)
            self.assertEqual(entry["connection"], "close")
            self.assertEqual(entry["tls"], "TLSv1.2")
            self.assertEqual(entry["connection_requests"], "1")
        self.assertEqual(len({e["connection_id"] for e in log}), len(log))


class KilledAtEveryStep(E2ETestCase):
    """The updater killed (SIGKILL, injected by strace) at each of its calls
    that change or flush the file system, one run per call; then a start with
    the server unreachable, which must start the main program on the old
    release or the new one, whole, with nothing of the installer left; then a
    start with the server, which installs."""

    CALLS = ("mkdir", "mkdirat", "fsync", "rename", "renameat", "renameat2", "unlink",
             "unlinkat")

    def test_a_kill_at_any_step_is_finished_or_undone_at_the_next_start(self):
        if shutil.which("strace") is None:
            raise unittest.SkipTest("needs strace")
        # One package for every application directory: its main program
        # records its starts beside the directory it runs from.
        entries = release(size=300000)
        entries["tuvel.exe"] = stand_in("2.0", "RECORD").replace(
            b"'RECORD'", b'"$(dirname "$0").record"')
        nginx = self.nginx(b"2.0", ts.make_package(entries))
        apps = []
        for call in self.CALLS:
            for nth in range(1, 200):
                app = self.app(name="%s-%d" % (call, nth), files={"config.ini": b"x=1\r\n"})
                old = app.snapshot()
                result = subprocess.run(
                    ["strace", "-o", "/dev/null", "-qq", "-e", "trace=" + call,
                     "-e", "inject=%s:signal=KILL:when=%d" % (call, nth), app.updater],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                killed = result.returncode in (-9, 128 + 9)
                if killed:
                    apps.append((app, old, entries))
                else:
                    self.assertEqual(result.returncode, EXIT_NORMAL, result.stderr)
                    shutil.rmtree(app.path)
                    break
        self.assertGreater(len(apps), 25)
        nginx.stop()

        # All at once: each start waits 15 s for the unreachable server.
        starts = [subprocess.Popen([app.updater], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                  for app, _, _ in apps]
        for (app, old, entries), start in zip(apps, starts):
            _, stderr = start.communicate(timeout=120)
            where = os.path.basename(app.path)
            self.assertEqual(start.returncode, EXIT_NORMAL, where + stderr.decode())
            files = app.files()
            if files == sorted(old):
                self.assertEqual(app.snapshot(), old, where)
                self.assertEqual(app.starts(), [("1.0", app.main_program(), SWITCH)], where)
            else:
                self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})
                self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)], where)
            os.remove(app.record)

        nginx.start()
        for app, _, entries in apps:
            run = app.run()
            self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
            self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})
            self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])


class Trace:
    """An strace -f -y log of the traced calls, read into events in the order
    they returned: ("mkdir", path), ("create", path), ("flush", path, call),
    ("rename", from, to). Paths are relative to `root` (None outside it)."""

    CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
    # A quoted string, or a descriptor with the path -y prints behind it.
    ARGUMENT = re.compile(r'"((?:[^"\\]|\\.)*)"|(?:\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>')

    def __init__(self, log, root, cwd):
        self.root = os.path.realpath(root)
        self.events = []
        self.flush_calls = 0
        pending = {}
        for line in log.splitlines():
            pid, _, rest = line.partition(" ")
            rest = rest.lstrip()
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[:-len("<unfinished ...>")].rstrip()
                continue
            resumed = re.match(r"<\.\.\. \w+ resumed>\s?(.*)", rest)
            if resumed:
                rest = pending.pop(pid, "") + resumed.group(1)
            match = self.CALL.match(pid + " " + rest)
            if match:
                self.take(match.group(2), match.group(3), int(match.group(4)), cwd)

    @staticmethod
    def unquote(text):
        return codecs.escape_decode(text.encode("latin-1"))[0].decode("utf-8", "surrogateescape")

    def relative(self, path):
        path = os.path.normpath(path)
        if path != self.root and not path.startswith(self.root + os.sep):
            return None
        return os.path.relpath(path, self.root)

    def take(self, call, arguments, result, cwd):
        # Paths: a descriptor's path followed by a name relative to it, or a
        # name alone (relative to the working directory).
        paths, base = [], cwd
        for match in self.ARGUMENT.finditer(arguments):
            if match.group(2) is not None:
                base = self.unquote(match.group(2))
                if call in ("fsync", "fdatasync", "syncfs"):
                    paths.append(base)
            else:
                paths.append(os.path.join(base, self.unquote(match.group(1))))
                base = cwd
        if call in ("fsync", "fdatasync", "syncfs"):
            self.flush_calls += 1
        if result < 0:
            return
        if call in ("fsync", "fdatasync", "syncfs"):
            self.events.append(("flush", self.relative(paths[0]), call))
        elif call in ("mkdir", "mkdirat"):
            self.events.append(("mkdir", self.relative(paths[0])))
        elif call == "openat" and "O_CREAT" in arguments:
            self.events.append(("create", self.relative(paths[0])))
        elif call.startswith("rename"):
            self.events.append(("rename", self.relative(paths[0]), self.relative(paths[1])))

    def indices(self, test):
        return [i for i, event in enumerate(self.events) if test(event)]

    def flushes(self, path):
        return self.indices(lambda e: e[0] == "flush" and e[1] == path)


def inside(path, folder):
    """Whether `path` is an entry of `folder` ("." for the root)."""
    return path is not None and (os.path.dirname(path) or ".") == folder


class FlushOrder(E2ETestCase):
    """An installation of 200 files over an older release under strace: the
    flushes the POSIX backend really issues, how many, and that each flush
    the start after a power cut relies on lands between the changes it
    orders (a directory's entries are durable once that directory is
    flushed, a file's bytes once the file is)."""

    FILES = 200
    CALLS = "fsync,fdatasync,syncfs,rename,renameat,renameat2,openat,mkdir,mkdirat"
    STAGING = ".tuvelu-staging"
    NEW = STAGING + "/new"
    OLD = STAGING + "/old"
    JOURNAL = STAGING + "/journal"

    def test_an_installation_flushes_once_a_file_and_in_the_order_recovery_needs(self):
        if shutil.which("strace") is None:
            raise unittest.SkipTest("needs strace")
        # The old release has most of the files (three unchanged), the new
        # one adds the rest; the main program, ver.info, a manual and léame.txt too.
        modules = ["modulo-%03d.dll" % n for n in range(self.FILES - 4)]
        old_files = {name: b"old " + name.encode() for name in modules[:150]}
        old_files.update({name: b"same " + name.encode() for name in modules[:3]})
        app = self.app(files=old_files)
        entries = release(size=1000)
        entries.update({name: (b"same " if name in modules[:3] else b"new ") + name.encode()
                        for name in modules})
        package, entries = self.package(app, entries)
        self.assertEqual(len(entries), self.FILES)
        self.fault_server(b"2.0", package)

        log = os.path.join(self.work, "strace.log")
        result = subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=" + self.CALLS,
                                 app.updater], stdin=subprocess.DEVNULL, capture_output=True,
                                cwd=self.work, timeout=120)
        self.assertEqual(result.returncode, EXIT_NORMAL, result.stderr)
        self.assertInstalled(app, entries, {})
        with open(log, encoding="latin-1") as source:
            trace = Trace(source.read(), app.path, self.work)
        events, at = trace.events, trace.indices

        # How many: once per staged file, and a few for the folders and the journal.
        staged = {e[1] for e in events if e[0] == "create" and inside(e[1], self.NEW)}
        self.assertEqual(len(staged), self.FILES)
        self.assertLessEqual(trace.flush_calls, self.FILES + 8)

        # The staging folder's entry before anything moves into it.
        (made,) = at(lambda e: e[0] == "mkdir" and e[1] == self.STAGING)
        moves = at(lambda e: e[0] == "rename")
        first_in_staging = min(i for i in moves if (events[i][2] or "").startswith(self.STAGING + "/")
                               and not (events[i][1] or "").startswith(self.STAGING + "/"))
        self.assertFlushBetween(trace, ".", made, first_in_staging, "the staging folder's entry")

        # Every staged file, and the names in new/, before the journal.
        (journal,) = at(lambda e: e[0] == "rename" and e[2] == self.JOURNAL)
        for path in staged:
            self.assertTrue([i for i in trace.flushes(path) if i < journal], path)
        last_staged = max(at(lambda e: e[0] == "create" and e[1] in staged))
        self.assertFlushBetween(trace, self.NEW, last_staged, journal, "the staged names")
        self.assertFlushBetween(trace, events[journal][1], -1, journal, "the journal's bytes")

        # The journal's name before the first file of the application moves.
        app_moves = [i for i in moves if inside(events[i][1], ".") or inside(events[i][2], ".")]
        self.assertFlushBetween(trace, self.STAGING, journal, min(app_moves), "the journal's name")

        # The moves aside, then old/; the moves in, then the application
        # directory; ver.info, then the application directory again, before
        # the journal is retired.
        aside = [i for i in moves if inside(events[i][1], ".") and inside(events[i][2], self.OLD)]
        moved_in = [i for i in moves if inside(events[i][1], self.NEW) and inside(events[i][2], ".")]
        version = [i for i in moved_in if events[i][2] == "ver.info"]
        others = [i for i in moved_in if events[i][2] != "ver.info"]
        self.assertEqual((len(aside), len(others), len(version)), (150 - 3 + 2, self.FILES - 4, 1))
        self.assertLess(max(others), version[0])
        self.assertFlushBetween(trace, self.OLD, max(aside), min(moved_in), "the moves aside")
        self.assertFlushBetween(trace, ".", max(others), version[0], "the moves in")
        (retired,) = at(lambda e: e[0] == "rename" and e[1] == self.JOURNAL)
        self.assertTrue(events[retired][2].startswith(self.STAGING + "/journal.done"), events[retired])
        self.assertFlushBetween(trace, ".", version[0], retired, "ver.info's move in")

    def assertFlushBetween(self, trace, path, after, before, what):
        self.assertLess(after, before, what)
        self.assertTrue([i for i in trace.flushes(path) if after < i < before],
                        "%s: no flush of %s between %r and %r" % (
                            what, path, trace.events[after] if after >= 0 else None,
                            trace.events[before]))


class MissingMainProgram(E2ETestCase):
    def test_a_missing_main_program_is_installed_again(self):
        app = self.app(version=b"2.0", main_program=False)
        package, entries = self.package(app, release())
        self.nginx(b"2.0", package)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [("advertencia", MISSING_FILES_WARNING)])
        self.assertInstalled(app, entries, {})
        self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])

    def test_a_release_without_the_main_program_is_reported_and_undone(self):
        app = self.app(version=b"2.0", main_program=False)
        package, entries = self.package(app, release(with_main_program=False))
        self.nginx(b"2.0", package)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [("advertencia", MISSING_FILES_WARNING),
                                     ("error", MAIN_PROGRAM_MISSING)])
        self.assertNotIn("ver.info", app.files())
        self.assertEqual(app.files(), sorted({"tuvelu", "manual.pdf", "léame.txt"}))
        self.assertEqual(app.starts(expected=0), [])

    def test_a_main_program_that_cannot_run_ends_in_the_files_failure(self):
        app = self.app(version=b"1.0", main_program=False)
        app.write("tuvel.exe", b"MZ\x90\x00not a program here", executable=True)
        self.nginx(b"1.0", b"not used")
        before = app.snapshot()
        run = app.run()
        self.assertFailedCleanly(app, before, run, EXIT_FILES_FAILURE, FILES_FAILURE)


class UnreachableServer(E2ETestCase):
    """Three failed checks, 0 + 5 + 10 s of pauses each: the warning, then the
    main program as it is."""

    def check_no_update(self):
        app = self.app(files={"config.ini": b"x=1\r\n"})
        before = app.snapshot()
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [("advertencia", CONNECTION_WARNING)])
        self.assertIn("Tuvel - Reintentando comprobación\n", run.stderr)
        self.assertEqual(app.starts(), [("1.0", app.main_program(), SWITCH)])
        self.assertEqual(app.snapshot(), before)

    def test_nothing_listening(self):
        self.check_no_update()

    def test_a_server_that_speaks_only_tls13(self):
        nginx = self.nginx(b"2.0", b"not used", tls="TLSv1.3")
        self.check_no_update()
        self.assertEqual(nginx.access_log(), [])

    def test_a_certificate_from_an_untrusted_authority(self):
        server = self.fault_server(b"2.0", b"not used", certificates.untrusted_certificate,
                                   certificates.untrusted_key)
        self.check_no_update()
        self.assertEqual(server.requests, [])
        self.assertEqual(len(server.handshake_failures), 3)


class DownloadFaults(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.target = self.app(files={"config.ini": b"x=1\r\n"})
        self.package_bytes, self.entries = self.package(self.target, release())
        self.server = self.fault_server(b"2.0", self.package_bytes)

    def run_update(self):
        before = self.target.snapshot()
        return before, self.target.run()

    def package_log(self):
        return [(r.method, r.header("Range"), r.action) for r in self.server.requests_for(ts.PACKAGE_PATH)]

    def assertCompleted(self, run):
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [])
        self.assertInstalled(self.target, self.entries, {"config.ini": b"x=1\r\n"})
        self.assertEqual(self.target.starts(), [("2.0", self.target.main_program(), SWITCH)])

    def test_a_size_probe_answered_200_fails_the_download(self):
        self.server.plan(ts.PACKAGE_PATH, ts.ignore_range(), ts.ignore_range(), ts.ignore_range())
        before, run = self.run_update()
        self.assertFailedCleanly(self.target, before, run, EXIT_DOWNLOAD_FAILURE, DOWNLOAD_FAILURE)
        self.assertEqual(self.package_log(), [("HEAD", "bytes=0-", "ignore_range")] * 3)
        self.assertEqual(run.stderr.count("Tuvel - Reintentando descarga\n"), 1)  # printed when it first shows

    def test_pieces_answered_200_fail_the_download(self):
        self.server.plan(ts.PACKAGE_PATH, ts.serve(), ts.ignore_range(), ts.ignore_range(),
                         ts.ignore_range())
        before, run = self.run_update()
        self.assertFailedCleanly(self.target, before, run, EXIT_DOWNLOAD_FAILURE, DOWNLOAD_FAILURE)
        self.assertEqual(self.package_log(), [("HEAD", "bytes=0-", "serve")] +
                         [("GET", "bytes=0-524287", "ignore_range")] * 3)

    def test_a_500_and_a_dropped_connection_succeed_on_retry(self):
        self.server.plan(ts.VERSION_PATH, ts.status(500))
        self.server.plan(ts.PACKAGE_PATH, ts.serve(), ts.serve(), ts.drop())
        _, run = self.run_update()
        self.assertCompleted(run)
        version_queries = [r.query for r in self.server.requests_for(ts.VERSION_PATH)]
        self.assertEqual(len(version_queries), 2)
        self.assertNotEqual(version_queries[0], version_queries[1])
        self.assertEqual(self.package_log(), [
            ("HEAD", "bytes=0-", "serve"), ("GET", "bytes=0-524287", "serve"),
            ("GET", "bytes=524288-1048575", "drop"), ("GET", "bytes=524288-1048575", "serve"),
            ("GET", "bytes=1048576-%d" % (len(self.package_bytes) - 1), "serve")])
        self.assertEqual(len({r.query for r in self.server.requests_for(ts.PACKAGE_PATH)}), 1)
        self.assertEqual(len({r.connection_id for r in self.server.requests}), len(self.server.requests))

    def test_a_short_piece_is_continued_where_it_ends(self):
        self.server.plan(ts.PACKAGE_PATH, ts.serve(), ts.short(1000))
        _, run = self.run_update()
        self.assertCompleted(run)
        size = len(self.package_bytes)
        self.assertEqual([r for _, r, _ in self.package_log()], [
            "bytes=0-", "bytes=0-524287", "bytes=1000-525287", "bytes=525288-1049575",
            "bytes=1049576-%d" % (size - 1)])

    def test_a_corrupt_package_touches_nothing(self):
        damaged = bytearray(self.package_bytes)
        damaged[len(damaged) // 2] ^= 0xFF  # inside manual.pdf's data
        self.server.put(ts.PACKAGE_PATH, bytes(damaged))
        before, run = self.run_update()
        self.assertFailedCleanly(self.target, before, run, EXIT_FILES_FAILURE, FILES_FAILURE)


class BoundedDownload(E2ETestCase):
    """Whatever the server sends, a run holds at most a piece of the package
    in memory, takes exactly the bytes it asked for, refuses bytes from the
    wrong place or from another package, and ends when the server trickles."""

    def test_rows(self):
        baseline = None
        names = [row.name for row in download_rows.rows(bytes(3 * CHUNK - 1), b"")]
        for name in names:  # each row makes its own package, for its own directory
            with self.subTest(name):
                work = os.path.join(self.work, str(len(os.listdir(self.work))))
                os.makedirs(work)
                app = AppDirectory(work, files={"config.ini": b"x=1\r\n"})
                package, entries = self.package(app, release())
                other, _ = self.package(app, release(version="2.0", size=1300000))
                row = next(r for r in download_rows.rows(package, other) if r.name == name)
                server = self.fault_server(b"2.0", package)
                server.plan(ts.PACKAGE_PATH, *row.plan)
                before = app.snapshot()
                run, peak_kib = app.run_measured()
                server.stop()

                self.assertEqual(download_rows.package_log(server), row.log)
                if row.completes:
                    self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
                    self.assertEqual(run.boxes, [])
                    self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})
                else:
                    self.assertFailedCleanly(app, before, run, EXIT_DOWNLOAD_FAILURE, DOWNLOAD_FAILURE)
                for seconds in download_rows.trickle_seconds(server):
                    self.assertGreaterEqual(seconds, 29, "the floor allows 30 s")
                    self.assertLess(seconds, 45, "a trickle ends soon after 30 s")
                if row.reference:  # these come first
                    baseline = max(baseline or 0, peak_kib)
                print("%s: peak %d KiB (well-behaved server %d KiB)" % (row.name, peak_kib, baseline))
                self.assertLessEqual(peak_kib, baseline + 1024)


class ParallelPieces(E2ETestCase):
    """Four pieces in flight at once: each fault ends as it does one piece at
    a time, with the right files or the download failure and nothing else
    written; a piece's retry waits for none of the others."""

    def run_row(self, name, plans, completes):
        work = os.path.join(self.work, str(len(os.listdir(self.work))))
        os.makedirs(work)
        app = AppDirectory(work, files={"config.ini": b"x=1\r\n"}, updater=PARALLEL_UPDATER)
        package, entries = self.package(app, release())
        other, _ = self.package(app, release(version="2.0", size=1300000))
        pieces = download_rows.piece_ranges(len(package))
        self.assertEqual(len(pieces), 3)
        server = self.fault_server(b"2.0", package)
        for piece, actions in plans(pieces, other):
            server.plan(ts.PACKAGE_PATH, *actions, range_value=piece)
        before = app.snapshot()
        run = app.run()
        server.stop()
        if completes:
            self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
            self.assertEqual(run.boxes, [])
            self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})
        else:
            self.assertFailedCleanly(app, before, run, EXIT_DOWNLOAD_FAILURE, DOWNLOAD_FAILURE)
        requests = server.requests_for(ts.PACKAGE_PATH)
        self.assertEqual((requests[0].method, requests[0].header("Range")), ("HEAD", "bytes=0-"))
        self.assertEqual(requests[0].header("Connection"), "close")
        for request in requests[1:]:
            self.assertEqual(request.method, "GET")
            self.assertIn(request.header("Range"), pieces)
            self.assertEqual(request.header("Connection"), "keep-alive")
        self.assertEqual(len({r.query for r in requests}), 1)
        # The probe on a connection of its own; no piece after one whose
        # connection failed (dropped, or given up for trickling) on it.
        connections = {}
        for request in requests[1:]:
            connections.setdefault(request.connection_id, []).append(request)
        self.assertNotIn(requests[0].connection_id, connections)
        self.assertLessEqual(len(connections), len(requests) - 1)
        for carried in connections.values():
            for earlier in carried[:-1]:
                self.assertNotIn(earlier.action, ("drop", "cut", "stall", "trickle"), "a piece on a failed connection")
        return pieces, requests[1:]

    def test_four_connections_carry_every_piece(self):
        """Against nginx: the version file and the probe each on a connection
        of their own, then the pieces, each of four TLS 1.2 connections
        carrying one piece after another, every byte in place."""
        app = AppDirectory(self.work, files={"config.ini": b"x=1\r\n"}, updater=PARALLEL_UPDATER)
        package, entries = self.package(app, release(size=6_000_000))
        nginx = self.nginx(b"2.0", package)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})
        version, probe, *pieces = nginx.access_log()
        self.assertEqual(len(pieces), len(download_rows.piece_ranges(len(package))))
        self.assertGreater(len(pieces), 8)
        for entry in (version, probe):
            self.assertEqual((entry["connection"], entry["connection_requests"]), ("close", "1"))
        connections = {}
        for entry in pieces:
            self.assertEqual((entry["connection"], entry["tls"], entry["status"]),
                             ("keep-alive", "TLSv1.2", "206"))
            connections.setdefault(entry["connection_id"], []).append(int(entry["connection_requests"]))
        self.assertNotIn(version["connection_id"], connections)
        self.assertNotIn(probe["connection_id"], connections)
        self.assertEqual(len(connections), 4, connections)
        for counts in connections.values():  # each connection's requests, in order
            self.assertEqual(sorted(counts), list(range(1, len(counts) + 1)))

    def test_a_failed_attempt_of_one_piece_while_the_others_succeed(self):
        pieces, gets = self.run_row("drop", lambda p, _: [(p[1], [ts.drop()])], True)
        self.assertEqual(sorted(r.header("Range") for r in gets), sorted(pieces + [pieces[1]]))
        # The retry comes 5 s later, after the other pieces were served.
        retry = gets[-1]
        self.assertEqual((retry.header("Range"), retry.action), (pieces[1], "serve"))
        for other in gets[:-1]:
            if other.header("Range") != pieces[1]:
                self.assertLess(other.ended, retry.arrived)

    def test_a_stalled_piece_ends_at_the_floor_while_the_others_complete(self):
        pieces, gets = self.run_row(
            "trickle", lambda p, _: [(p[0], [ts.trickle(download_rows.TRICKLE_RATE)])], True)
        trickled = [r for r in gets if r.action == "trickle"]
        self.assertEqual(len(trickled), 1)
        self.assertGreaterEqual(trickled[0].ended - trickled[0].arrived, 29)
        for other in gets:
            if other.header("Range") != pieces[0]:  # never held back by the stalled one
                self.assertLess(other.ended, trickled[0].ended)

    def test_pieces_that_fail_or_survive_their_attempts(self):
        rows = [
            # name, plans for (piece, actions), completes, answers to the faulty piece
            ("wrong Content-Range once", lambda p, _: [(p[2], [ts.wrong_offset(1000)])], True,
             ["wrong_offset", "serve"]),
            ("wrong Content-Range three times", lambda p, _: [(p[2], [ts.wrong_offset(1000)] * 3)], False,
             ["wrong_offset"] * 3),
            ("200 to a ranged GET three times", lambda p, _: [(p[1], [ts.ignore_range()] * 3)], False,
             ["ignore_range"] * 3),
            ("package replaced mid-download", lambda p, other: [(p[1], [ts.replace_object(other)])], False,
             None),
        ]
        for name, plans, completes, answers in rows:
            with self.subTest(name):
                pieces, gets = self.run_row(name, plans, completes)
                faulty = [p for p, _ in plans(pieces, b"")][0]
                if answers is not None:
                    self.assertEqual([r.action for r in gets if r.header("Range") == faulty], answers)
                else:  # every request after the replacement fails: some piece runs out of attempts
                    ranges = [r.header("Range") for r in gets]
                    self.assertEqual(max(ranges.count(p) for p in pieces), 3)


class SecondInstance(E2ETestCase):
    def test_a_second_instance_ends_silently_while_the_first_waits_at_a_message(self):
        app, server, entries, first, controller = self.first_waiting_at_a_message()
        before = app.snapshot()
        requests_before = len(server.requests)
        second = app.run(timeout=30)
        self.assertEqual(second.status, EXIT_SECOND_INSTANCE)
        self.assertEqual(second.stderr, "")
        self.assertEqual(app.snapshot(), before)
        self.assertEqual(len(server.requests), requests_before)
        self.assertIsNone(first.poll())
        self.finish_first(app, entries, first, controller)

    def test_the_same_folder_through_a_bind_mount_is_the_same_instance(self):
        app, server, entries, first, controller = self.first_waiting_at_a_message()
        before = app.snapshot()
        requests_before = len(server.requests)
        # The folder mounted at a second path, in a mount namespace of the
        # second start's own, which goes with it.
        other_path = os.path.join(self.work, "the same folder")
        os.makedirs(other_path)
        second = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" "$2" && exec "$2/tuvelu"', "sh", app.path, other_path],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, EXIT_SECOND_INSTANCE, second.stderr)
        self.assertEqual(second.stderr, b"")
        self.assertEqual(os.listdir(other_path), [])  # nothing mounted outside that namespace
        self.assertEqual(app.snapshot(), before)
        self.assertEqual(len(server.requests), requests_before)
        self.assertIsNone(first.poll())
        self.finish_first(app, entries, first, controller)

    def first_waiting_at_a_message(self):
        """An updater with an update due and no main program, on a terminal,
        waiting for the user to dismiss the missing-files warning."""
        app = self.app(version=b"2.0", main_program=False)
        package, entries = self.package(app, release())
        server = self.fault_server(b"2.0", package)
        controller, terminal = pty.openpty()
        tty.setraw(terminal)  # no line-ending translation: the texts arrive as printed
        first = subprocess.Popen([app.updater], stdin=terminal, stdout=terminal, stderr=terminal)
        os.close(terminal)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        output = self.read_terminal_until(controller, "Pulse Intro para continuar.")
        self.assertIn(MISSING_FILES_WARNING, output)
        return app, server, entries, first, controller

    def finish_first(self, app, entries, first, controller):
        """The user dismisses the first's message: it installs and starts."""
        os.write(controller, b"\n")
        self.read_terminal_until(controller, None)
        self.assertEqual(first.wait(timeout=60), EXIT_NORMAL)
        os.close(controller)
        self.assertInstalled(app, entries, {})
        self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])

    def read_terminal_until(self, controller, marker, timeout=60):
        """Reads the terminal until `marker` shows (or, for None, until it
        closes); returns what was read."""
        seen = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            seen += chunk
            if marker is not None and marker.encode() in seen:
                return seen.decode("utf-8", "replace")
        if marker is not None:
            self.fail("not shown on the terminal: %r\n%s" % (marker, seen.decode("utf-8", "replace")))
        return seen.decode("utf-8", "replace")


class NamesAsWindowsMeetsThem(E2ETestCase):
    def test_a_package_naming_the_installed_files_in_another_case_installs_and_starts(self):
        app = self.app(files={"lib.dll": b"old lib"})
        entries = {"TUVEL.EXE": stand_in("2.0", app.record), "LIB.DLL": b"new lib",
                   "VER.INFO": b"2.0"}
        package = ts.make_package(entries)
        nginx = self.nginx(b"2.0", package)
        main_program = os.path.join(app.path, "TUVEL.EXE")

        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [])
        self.assertInstalled(app, entries, {})
        self.assertEqual(app.starts(), [("2.0", main_program, SWITCH)])
        downloads = len(package_requests(nginx.access_log()))
        self.assertGreater(downloads, 0)

        # The next start reads the installed version from VER.INFO: nothing
        # to do but start the main program again.
        second = app.run()
        self.assertEqual(second.status, EXIT_NORMAL, second.stderr)
        self.assertEqual(second.boxes, [])
        self.assertInstalled(app, entries, {})
        self.assertEqual(app.starts(expected=2), [("2.0", main_program, SWITCH)] * 2)
        self.assertEqual(len(package_requests(nginx.access_log())), downloads)


class DecimalComma(E2ETestCase):
    def test_a_comma_locale_puts_its_comma_into_the_query_unencoded(self):
        locales = os.path.join(self.work, "locales")
        os.makedirs(locales)
        made = subprocess.run(["localedef", "-i", "es_ES", "-f", "UTF-8",
                               os.path.join(locales, "es_ES.UTF-8")], capture_output=True)
        if made.returncode not in (0, 1) or not os.path.isdir(os.path.join(locales, "es_ES.UTF-8")):
            self.skipTest("cannot make the es_ES locale (package locales): %s" % made.stderr)
        app = self.app(version=b"1.0")
        package, entries = self.package(app, release())
        server = self.fault_server(b"2.0", package)
        run = app.run(env={"LOCPATH": locales, "LC_ALL": "es_ES.UTF-8"})
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        values = {r.query.split("=", 1)[1] for r in server.requests}
        self.assertEqual(len(values), 2)  # one for the check, one for the download
        for value in values:
            self.assertRegex(value, r"^[0-9]+(,[0-9]+)?$")
        self.assertTrue(any("," in value for value in values), values)


class SignedPackages(E2ETestCase):
    """The updater built with a publisher's key installs only packages signed
    with it (here by `openssl dgst -sha256 -sign`) whose version is the
    offered one; the updater without a key ignores signatures."""

    @classmethod
    def setUpClass(cls):
        if not SIGNED_UPDATER or not PACKAGE_KEY:
            raise unittest.SkipTest("needs TUVELU_E2E_SIGNED_UPDATER and TUVELU_TEST_PACKAGE_KEY")
        cls.keys = tempfile.mkdtemp(prefix="tuvelu-keys-")
        cls.other_key = os.path.join(cls.keys, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", cls.other_key], check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def signed_app(self, name):
        # A client that has started before holds the record of its version.
        return self.app(name=name, files={"config.ini": b"x=1\r\n", RECORD: record_of(b"1.0")},
                        updater=SIGNED_UPDATER)

    def test_a_package_signed_with_the_built_in_key_installs(self):
        app = self.signed_app("app")
        package, entries = self.package(app, release())
        self.fault_server(b"2.0", ts.sign_package(package, PACKAGE_KEY))
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [])
        self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n", RECORD: record_of(b"2.0")})
        self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])

    def test_every_other_package_is_refused_before_anything_is_touched(self):
        server = self.fault_server(b"2.0", b"")
        for case, make in [
                ("unsigned", lambda p, o: p),
                ("a byte of an entry's data flipped", lambda p, o: flip(ts.sign_package(p, PACKAGE_KEY), len(p) // 2)),
                ("a byte of the central directory flipped", lambda p, o: flip(ts.sign_package(p, PACKAGE_KEY), len(p) - 40)),
                ("the comment cut short", lambda p, o: ts.sign_package(p, PACKAGE_KEY)[:-1]),
                ("signed by another key", lambda p, o: ts.sign_package(p, self.other_key)),
                ("signed, but of another version", lambda p, o: ts.sign_package(o, PACKAGE_KEY)),
                ("a comment that parses as a signature but is not one",
                 lambda p, o: ts.signed_bytes(p) + ts.SIGNATURE_PREFIX + b"3006020101020101".ljust(144))]:
            with self.subTest(case=case):
                app = self.signed_app(case.replace(" ", "_"))
                package, _ = self.package(app, release())
                older, _ = self.package(app, release(version="1.9"))
                server.put(ts.PACKAGE_PATH, make(package, older))
                before = app.snapshot()
                run = app.run()
                self.assertFailedCleanly(app, before, run, EXIT_FILES_FAILURE, FILES_FAILURE)

    def test_the_updater_without_a_key_installs_signed_packages_too(self):
        app = self.app(files={"config.ini": b"x=1\r\n"})
        package, entries = self.package(app, release())
        self.fault_server(b"2.0", ts.sign_package(package, self.other_key))
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertInstalled(app, entries, {"config.ini": b"x=1\r\n"})


class Rollback(E2ETestCase):
    """A keyed client at 2.0 whose server is in an attacker's hands: one run
    made to fail (which removes ver.info), then a genuine signed 1.5 is
    offered. It is refused and nothing is touched; a newer signed release
    installs."""

    @classmethod
    def setUpClass(cls):
        if not SIGNED_UPDATER or not PACKAGE_KEY:
            raise unittest.SkipTest("needs TUVELU_E2E_SIGNED_UPDATER and TUVELU_TEST_PACKAGE_KEY")

    def signed_release(self, app, version):
        package, entries = self.package(app, release(version=version, size=200000))
        return ts.sign_package(package, PACKAGE_KEY), entries

    def test_an_older_signed_release_is_refused_after_a_failed_run(self):
        app = self.app(version=b"2.0", updater=SIGNED_UPDATER)
        app.write("tuvel.exe", stand_in("2.0", app.record), executable=True)
        current, _ = self.signed_release(app, "2.0")
        server = self.fault_server(b"2.0", current)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(app.read(RECORD), record_of(b"2.0"))  # seeded by this start
        app.starts()

        server.put(ts.VERSION_PATH, b"2.1")
        server.put(ts.PACKAGE_PATH, b"PK not a package")
        run = app.run()
        self.assertEqual(run.status, EXIT_FILES_FAILURE, run.stderr)
        self.assertNotIn("ver.info", app.files())
        self.assertEqual(app.read(RECORD), record_of(b"2.0"))

        older, _ = self.signed_release(app, "1.5")
        server.put(ts.VERSION_PATH, b"1.5")
        server.put(ts.PACKAGE_PATH, older)
        before = app.snapshot()
        run = app.run()
        self.assertEqual(run.status, EXIT_FILES_FAILURE, run.stderr)
        self.assertEqual(run.boxes, [("advertencia", FILES_FAILURE)])
        self.assertEqual(app.snapshot(), before)
        self.assertIn(b"stand-in main program 2.0", app.read("tuvel.exe"))

        newer, entries = self.signed_release(app, "2.1")
        server.put(ts.VERSION_PATH, b"2.1")
        server.put(ts.PACKAGE_PATH, newer)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertInstalled(app, entries, {RECORD: record_of(b"2.1")})

    def test_a_damaged_record_is_rebuilt_and_an_update_installs(self):
        app = self.app(version=b"2.0", updater=SIGNED_UPDATER)
        app.write(RECORD, flip(record_of(b"2.0"), 5))
        newer, entries = self.signed_release(app, "2.1")
        self.fault_server(b"2.1", newer)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertInstalled(app, entries, {RECORD: record_of(b"2.1")})

    def test_a_client_without_a_key_keeps_no_record(self):
        app = self.app(version=b"2.0")
        older, entries = self.package(app, release(version="1.5", size=200000))
        self.fault_server(b"1.5", older)
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)  # no update: 1.5 sorts before
        self.assertNotIn(RECORD, app.files())
        os.remove(os.path.join(app.path, "ver.info"))
        run = app.run()
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertInstalled(app, entries, {})


RECORD = ".tuvelu-highest"


def record_of(version):
    return b"tuvelu highest installed version 1\n" + version


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


if __name__ == "__main__":
    unittest.main()
