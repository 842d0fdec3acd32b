"""The real updater built with the differential download, against nginx and
the fault server on loopback: which byte ranges of the package each start
asks for, judged against the plan worked out here from the package's own
central directory; what the application directory holds afterwards (the
files the release did not change left in place, the same inodes); what a
start killed mid-download keeps and the next start fetches.

Packages are made by `tuvelu-release pack` (entry digests in the central
directory; with --sign, a signature a client checks from the tail), except
where a test needs one made by another writer.
"""

import io
import os
import random
import re
import subprocess
import tempfile
import time
import unittest
import zipfile
import zlib

import test_updater
import testservers as ts
from test_updater import (AppDirectory, DOWNLOAD_FAILURE, E2ETestCase, EXIT_DOWNLOAD_FAILURE,
                          EXIT_FILES_FAILURE, EXIT_NORMAL, FILES_FAILURE, RECORD, SWITCH, flip,
                          record_of, stand_in)

DIFFERENTIAL_UPDATER = os.environ.get("TUVELU_E2E_DIFFERENTIAL_UPDATER", "")
DIFFERENTIAL_PARALLEL_UPDATER = os.environ.get("TUVELU_E2E_DIFFERENTIAL_PARALLEL_UPDATER", "")
DIFFERENTIAL_SIGNED_UPDATER = os.environ.get("TUVELU_E2E_DIFFERENTIAL_SIGNED_UPDATER", "")
PACKAGE_KEY = os.environ.get("TUVELU_TEST_PACKAGE_KEY", "")
TOOL = os.environ.get("TUVELU_RELEASE_TOOL", "")

PIECE = 524288
# The end record and the longest comment an archive can carry.
TAIL = 22 + 0xFFFF
# The download kept across starts, in the application directory.
KEPT = (".tuvelu-download", ".tuvelu-download.record")
CONFIG = {"config.ini": b"x=1\r\n"}


def setUpModule():
    if not (DIFFERENTIAL_UPDATER and DIFFERENTIAL_PARALLEL_UPDATER and TOOL):
        raise unittest.SkipTest("needs the differential updaters and TUVELU_RELEASE_TOOL "
                                "(run through ctest)")
    test_updater.setUpModule()


def tearDownModule():
    test_updater.tearDownModule()


# --------------------------------------------------------------------------
# What a differential download asks for, worked out from the package


def byte_range(start, end):
    """The Range value of the bytes [start, end)."""
    return "bytes=%d-%d" % (start, end - 1)


def merge(spans):
    merged = []
    for start, end in sorted(s for s in spans if s[1] > s[0]):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def subtract(spans, taken):
    left = []
    for start, end in merge(spans):
        for cut_start, cut_end in merge(taken):
            if cut_end <= start or cut_start >= end:
                continue
            if cut_start > start:
                left.append((start, cut_start))
            start = max(start, cut_end)
        if start < end:
            left.append((start, end))
    return left


def pieces_of(spans):
    return [(start, min(start + PIECE, end)) for s, end in spans for start in range(s, end, PIECE)]


def directory_offset(package):
    end = package.rfind(b"PK\x05\x06")
    return int.from_bytes(package[end + 16:end + 20], "little")


def entry_extents(package):
    """Each entry's bytes in the package: its local header up to the next
    one, or up to the central directory."""
    infos = sorted(zipfile.ZipFile(io.BytesIO(package)).infolist(), key=lambda i: i.header_offset)
    ends = [i.header_offset for i in infos[1:]] + [directory_offset(package)]
    return {info.filename: (info.header_offset, end) for info, end in zip(infos, ends)}


def tail_span(package):
    size = len(package)
    return (size - min(size, TAIL), size)


def planned_pieces(package, fetched, held=()):
    """The pieces of the entries named in `fetched` that are neither in the
    package's tail nor in `held` (spans kept from an earlier start), as
    [(start, end)]: the requests after the tail, in order."""
    extents = entry_extents(package)
    tail = tail_span(package)
    directory = directory_offset(package)
    assert directory >= tail[0], "the test packages' central directories lie in the tail"
    return pieces_of(subtract([extents[name] for name in fetched], [tail, *held]))


def whole_pieces(package):
    return pieces_of([(0, len(package))])


def differential_requests(package, pieces):
    """The package requests of a differential download: the probe, the tail,
    then `pieces`, as (method, Range)."""
    return ([("HEAD", "bytes=0-"), ("GET", byte_range(*tail_span(package)))] +
            [("GET", byte_range(*p)) for p in pieces])


def requests_of(entries):
    """(method, Range) of nginx log entries or fault server requests."""
    return [(e["method"], e["range"]) if isinstance(e, dict) else (e.method, e.header("Range"))
            for e in entries]


# --------------------------------------------------------------------------
# Releases


def release(app, version="2.0", seed=None, data_size=1_200_000):
    """The files of a release, by name, in the order pack writes them: a
    small text file, a large incompressible manual, the stand-in main
    program, ver.info, and a large data file (behind ver.info, so that
    ver.info's entry lies outside the package's tail while the data file
    reaches into it). `seed` varies the large files' bytes alone."""
    seed = seed or version
    return {
        "léame.txt": ("Versión %s\n" % version).encode(),
        "manual.pdf": random.Random("manual " + seed).randbytes(1_500_000),
        "tuvel.exe": stand_in(version, app.record),
        "ver.info": version.encode(),
        "zonas.dat": random.Random("zonas " + seed).randbytes(data_size),
    }


class DifferentialTestCase(E2ETestCase):
    updater = None  # set by each class
    in_flight = 1

    def new_app(self, name="app"):
        """An empty application directory (but for the updater) in a folder
        of its own, beside which its servers keep their files."""
        work = os.path.join(self.work, str(len(os.listdir(self.work))))
        os.makedirs(work)
        return AppDirectory(work, name=name, version=None, main_program=False, updater=self.updater)

    @staticmethod
    def put_files(app, files):
        """Writes `files` and config.ini, the main program executable."""
        for name, data in dict(CONFIG, **files).items():
            app.write(name, data, executable=name == "tuvel.exe")

    def pack(self, entries, key=None):
        """The package `tuvelu-release pack` makes of `entries`, signed with
        `key` where given."""
        folder = tempfile.mkdtemp(prefix="release-", dir=self.work)
        for name, data in entries.items():
            if name != "ver.info":
                with open(os.path.join(folder, name), "wb") as out:
                    out.write(data)
        out = folder + "-out"
        result = subprocess.run([TOOL, "pack", folder, "--version", entries["ver.info"].decode(),
                                 "--out", out] + (["--sign", key] if key else []),
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "update.zip"), "rb") as source:
            return source.read()

    def inodes(self, app, names):
        """Each file's inode and change time: a file moved, copied or given
        other permissions shows in one or the other."""
        return {name: (lambda s: (s.st_ino, s.st_ctime_ns))(os.stat(os.path.join(app.path, name)))
                for name in names}

    def assertUpdated(self, app, run, entries, untouched=CONFIG, version="2.0"):
        """The release installed whole, nothing of the download left, the
        main program started once."""
        self.assertEqual(run.status, EXIT_NORMAL, run.stderr)
        self.assertEqual(run.boxes, [])
        self.assertInstalled(app, entries, untouched)
        self.assertEqual(app.starts(), [(version, app.main_program(), SWITCH)])

    def assertDifferentialConnections(self, entries):
        """ver.info and the probe as the default build sends them, every
        ranged GET after them on kept connections (one for each piece in
        flight), one cache-busting value."""
        version, probe, *ranged = entries
        self.assertEqual(version["connection"], "close")
        self.assertEqual(probe["connection"], "close")
        for entry in ranged:
            self.assertEqual((entry["method"], entry["connection"], entry["status"]),
                             ("GET", "keep-alive", "206"), entry)
        self.assertEqual(len({e["query"] for e in [probe] + ranged}), 1)
        connections = {e["connection_id"] for e in ranged}
        self.assertNotIn(probe["connection_id"], connections)
        self.assertLessEqual(len(connections), self.in_flight)

    # -- a start killed mid-download

    def start_and_kill(self, app, server, stalled, served):
        """Starts the updater with the fault server holding back the piece
        `stalled` (a Range value); kills it once every piece of `served` has
        been answered and the stalled one asked for."""
        server.plan(ts.PACKAGE_PATH, ts.stall(120), range_value=stalled)
        process = subprocess.Popen([app.updater], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        deadline = time.monotonic() + 60
        while True:
            answered = {r.header("Range") for r in server.requests_for(ts.PACKAGE_PATH)
                        if r.action == "serve" and r.ended}
            asked = {r.header("Range") for r in server.requests_for(ts.PACKAGE_PATH)
                     if r.action == "stall"}
            if stalled in asked and set(served) <= answered:
                break
            self.assertIsNone(process.poll(), "the updater ended before the stalled piece")
            self.assertLess(time.monotonic(), deadline, (asked, answered))
            time.sleep(0.02)
        time.sleep(0.5)  # the record of the pieces received written out
        process.kill()
        process.wait()


# --------------------------------------------------------------------------
# Against nginx: what each installed state fetches


# (name, the installed files from the new release's and the old one's,
#  the entries fetched)
INSTALLED_STATES = [
    ("nothing changed but ver.info",
     lambda new, old: dict(new, **{"ver.info": b"1.0"}), ["ver.info"]),
    ("one file changed",
     lambda new, old: dict(new, **{"ver.info": b"1.0", "manual.pdf": old["manual.pdf"]}),
     ["manual.pdf", "ver.info"]),
    ("every file changed", lambda new, old: old,
     ["léame.txt", "manual.pdf", "tuvel.exe", "ver.info", "zonas.dat"]),
    ("an installed file changed here",
     lambda new, old: dict(new, **{"ver.info": b"1.0", "zonas.dat": flip(new["zonas.dat"], 1000)}),
     ["ver.info", "zonas.dat"]),
    ("an installed file removed",
     lambda new, old: {k: v for k, v in dict(new, **{"ver.info": b"1.0"}).items() if k != "léame.txt"},
     ["léame.txt", "ver.info"]),
]


class Differential(DifferentialTestCase):
    """One piece in flight: each installed state fetches the tail and the
    entries it does not hold, leaves the others in place, and installs."""

    updater = DIFFERENTIAL_UPDATER

    def run_state(self, installed, fetched):
        app = self.new_app()
        work = os.path.dirname(app.path)
        new, old = release(app), release(app, version="1.0")
        self.put_files(app, installed(new, old))
        reused = [n for n in new if n not in fetched]
        inodes = self.inodes(app, reused)
        package = self.pack(new)
        root = ts.publish_release(os.path.join(work, "www"), b"2.0", package)
        with ts.NginxServer(os.path.join(work, "nginx"), test_updater.PORT, root,
                            test_updater.certificates.certificate,
                            test_updater.certificates.key) as nginx:
            run = app.run()
            log = nginx.access_log()
        self.assertUpdated(app, run, new)
        self.assertEqual(self.inodes(app, reused), inodes, "reused files left in place")
        self.assertEqual(log[0]["uri"], ts.VERSION_PATH)
        self.assertEqual([e["uri"] for e in log[1:]], [ts.PACKAGE_PATH] * (len(log) - 1))
        self.assertDifferentialConnections(log)
        bars = [line for line in run.stderr.split("\n") if line.startswith("[")]
        self.assertEqual(bars[-1], "[" + "#" * 30 + "] 100% descargado")
        return package, requests_of(log[1:]), log

    def test_each_installed_state_fetches_only_what_it_lacks(self):
        for name, installed, fetched in INSTALLED_STATES:
            with self.subTest(name):
                package, requests, _ = self.run_state(installed, fetched)
                self.assertEqual(requests, differential_requests(
                    package, planned_pieces(package, fetched)))


class DifferentialParallel(Differential):
    """Four pieces in flight: the same ranges, on at most four kept
    connections; a start killed with one piece held back fetches only it."""

    updater = DIFFERENTIAL_PARALLEL_UPDATER
    in_flight = 4

    def test_each_installed_state_fetches_only_what_it_lacks(self):
        for name, installed, fetched in [INSTALLED_STATES[1], INSTALLED_STATES[2]]:
            with self.subTest(name):
                package, requests, _ = self.run_state(installed, fetched)
                expected = differential_requests(package, planned_pieces(package, fetched))
                self.assertEqual(requests[:2], expected[:2])
                self.assertEqual(sorted(requests[2:]), sorted(expected[2:]))

    def test_a_start_killed_with_one_piece_held_back_leaves_only_it(self):
        app = self.new_app()
        self.put_files(app, release(app, version="1.0"))
        entries = release(app)
        package = self.pack(entries)
        server = self.fault_server(b"2.0", package)
        pieces = planned_pieces(package, list(entries))
        self.assertGreater(len(pieces), 4)
        stalled = byte_range(*pieces[1])
        self.start_and_kill(app, server, stalled,
                            [byte_range(*p) for p in pieces if byte_range(*p) != stalled])
        first = len(server.requests)
        run = app.run()
        self.assertUpdated(app, run, entries)
        self.assertEqual(requests_of(server.requests[first + 1:]),
                         differential_requests(package, [pieces[1]]))


# --------------------------------------------------------------------------
# Packages and servers a differential start cannot plan with


class DifferentialFallbacks(DifferentialTestCase):
    """Packages and servers a start cannot plan with: the tail, then the
    whole package from byte 0, once, in the same start, and the release
    installs."""

    updater = DIFFERENTIAL_UPDATER

    def test_the_whole_package_once(self):
        # (name, the package from the release's files, the answer to the tail)
        rows = [
            ("a package without digests", ts.make_package, ts.serve()),  # Python's zipfile
            ("a tail answered 200", self.pack, ts.ignore_range()),
        ]
        for name, make, tail_answer in rows:
            with self.subTest(name):
                app = self.new_app()
                new, old = release(app), release(app, version="1.0")
                self.put_files(app, dict(new, **{"ver.info": b"1.0", "manual.pdf": old["manual.pdf"]}))
                package = make(new)
                server = self.fault_server(b"2.0", package)
                try:
                    server.plan(ts.PACKAGE_PATH, tail_answer, range_value=byte_range(*tail_span(package)))
                    run = app.run()
                    self.assertUpdated(app, run, new)
                    requests = server.requests_for(ts.PACKAGE_PATH)
                    self.assertEqual(requests_of(requests),
                                     differential_requests(package, whole_pieces(package)))
                    self.assertEqual(requests[1].action, tail_answer.kind)
                finally:
                    server.stop()

    def test_a_package_replaced_by_one_of_the_same_size_mid_download(self):
        # Its size and Content-Range totals are the first one's: only the
        # digests tell, after assembly; the whole of the new one installs.
        app = self.new_app()
        self.put_files(app, release(app, version="1.0"))
        first = self.pack(release(app))
        entries = release(app, seed="2.0 again")
        second = self.pack(entries)
        self.assertEqual(len(second), len(first))
        server = self.fault_server(b"2.0", first)
        pieces = planned_pieces(first, list(entries))
        server.plan(ts.PACKAGE_PATH, ts.replace_object(second), range_value=byte_range(*pieces[2]))
        run = app.run()
        self.assertUpdated(app, run, entries)
        self.assertEqual(requests_of(server.requests_for(ts.PACKAGE_PATH)),
                         differential_requests(first, pieces) +
                         [("GET", byte_range(*p)) for p in whole_pieces(second)])


# --------------------------------------------------------------------------
# Starts killed mid-download


class DifferentialResumed(DifferentialTestCase):
    """A start killed while it downloads, or ended by the download failure,
    keeps the pieces it received; the next start fetches only the rest when
    the server offers the same package, and the new package's own ranges when
    it offers another; kept bytes that do not verify cost their entry once
    more, and the release installs."""

    updater = DIFFERENTIAL_UPDATER

    def test_cut_short_then_started_again(self):
        # (name, the piece held back: its index among the first start's,
        #  what the second start is offered: None for the same package,
        #  else (version, seed, data size); the kept bytes damaged; the
        #  first start killed, else failing that piece's three attempts)
        rows = [
            ("killed after the tail", 0, None, False, True),
            ("killed after one piece", 1, None, False, True),
            ("killed after most pieces", -1, None, False, True),
            ("killed, then another package of another size", 1, ("2.1", "2.1", 1_300_000), False, True),
            ("killed, then another package of the same size", 2, ("2.0", "2.0 again", 1_200_000), False,
             True),
            ("killed, then kept bytes damaged", -1, None, True, True),
            ("a piece failing its attempts", 2, None, False, False),
        ]
        for name, held_back, offered, damaged, killed in rows:
            with self.subTest(name):
                app = self.new_app()
                self.put_files(app, release(app, version="1.0"))
                entries = release(app)
                package = self.pack(entries)
                server = self.fault_server(b"2.0", package)
                try:
                    pieces = planned_pieces(package, list(entries))
                    self.assertGreater(len(pieces), 4)
                    stalled = pieces[held_back]
                    received = pieces[:pieces.index(stalled)]
                    before = app.snapshot()
                    if killed:
                        self.start_and_kill(app, server, byte_range(*stalled),
                                            [byte_range(*p) for p in received])
                    else:  # the failure exit removes ver.info and leaves the kept files
                        server.plan(ts.PACKAGE_PATH, *[ts.status(500)] * 3, range_value=byte_range(*stalled))
                        run = app.run()
                        self.assertEqual((run.status, run.boxes),
                                         (EXIT_DOWNLOAD_FAILURE, [("advertencia", DOWNLOAD_FAILURE)]))
                        del before["ver.info"]
                    after = app.snapshot()
                    self.assertEqual(sorted(set(after) - set(before)), sorted(KEPT))
                    self.assertEqual({k: v for k, v in after.items() if k not in KEPT}, before)

                    if damaged:
                        at = entry_extents(package)["manual.pdf"][0] + 1000
                        with open(os.path.join(app.path, KEPT[0]), "r+b") as kept:
                            kept.seek(at)
                            kept.write(bytes([package[at] ^ 1]))
                    if offered:
                        version, seed, size = offered
                        entries = release(app, version=version, seed=seed, data_size=size)
                        other = self.pack(entries)
                        self.assertNotEqual(other[-TAIL:], package[-TAIL:])
                        self.assertEqual(len(other) == len(package), size == 1_200_000,
                                         "the row's package size")
                        server.put(ts.VERSION_PATH, version.encode())
                        server.put(ts.PACKAGE_PATH, other)
                        expected = differential_requests(other, planned_pieces(other, list(entries)))
                    else:
                        left = planned_pieces(package, list(entries), held=received)
                        self.assertEqual(left, pieces[len(received):])
                        expected = differential_requests(package, left)
                        if damaged:  # the entry it lies in, once more
                            expected += [("GET", byte_range(*p))
                                         for p in planned_pieces(package, ["manual.pdf"])]
                    first = len(server.requests)
                    run = app.run()
                    self.assertUpdated(app, run, entries, version=entries["ver.info"].decode())
                    self.assertEqual(requests_of(server.requests[first + 1:]), expected)
                finally:
                    server.stop()


# --------------------------------------------------------------------------
# A keyed build


class DifferentialSigned(DifferentialTestCase):
    """Built with the test-only publisher key: a package `pack --sign` made
    is checked from its tail and each fetched entry against its signed
    digest; a package signed the older way is fetched whole; a changed byte
    anywhere is refused with nothing of the application touched, or lies in
    an entry that is never fetched, and the next start with the genuine
    package installs."""

    updater = DIFFERENTIAL_SIGNED_UPDATER

    @classmethod
    def setUpClass(cls):
        if not DIFFERENTIAL_SIGNED_UPDATER or not PACKAGE_KEY:
            raise unittest.SkipTest("needs TUVELU_E2E_DIFFERENTIAL_SIGNED_UPDATER and "
                                    "TUVELU_TEST_PACKAGE_KEY")

    def signed_app(self, name):
        """One file of the release changed: the manual; a client that has
        started before holds the record of its version."""
        app = AppDirectory(self.work, name=name, version=None, main_program=False,
                           updater=self.updater)
        entries = release(app)
        self.put_files(app, dict(entries, **{"ver.info": b"1.0", RECORD: record_of(b"1.0"),
                                             "manual.pdf": release(app, version="1.0")["manual.pdf"]}))
        return app, entries

    def test_signed_packages_that_install(self):
        # (name, the served package from pack's unsigned and signed ones,
        #  fetched whole)
        rows = [
            ("signed by pack --sign", lambda unsigned, signed: signed, False),
            ("signed the older way, over the whole package",
             lambda unsigned, signed: ts.sign_package(unsigned, PACKAGE_KEY), True),
            ("a byte of an entry that is not fetched changed",
             lambda unsigned, signed: flip(signed, entry_extents(signed)["zonas.dat"][0] + 5000), False),
        ]
        server = self.fault_server(b"2.0", b"")
        for name, make, whole in rows:
            with self.subTest(name):
                app, entries = self.signed_app(re.sub(r"\W", "_", name))
                reused = ["léame.txt", "tuvel.exe", "zonas.dat"]
                inodes = self.inodes(app, reused)
                package = make(self.pack(entries), self.pack(entries, PACKAGE_KEY))
                server.put(ts.PACKAGE_PATH, package)
                first = len(server.requests)
                run = app.run()
                self.assertUpdated(app, run, entries, dict(CONFIG, **{RECORD: record_of(b"2.0")}))
                self.assertEqual(self.inodes(app, reused), inodes)
                pieces = (whole_pieces(package) if whole else
                          planned_pieces(package, ["manual.pdf", "ver.info"]))
                self.assertEqual(requests_of(server.requests[first + 1:]),
                                 differential_requests(package, pieces))

    def test_every_changed_package_is_refused_before_anything_is_touched(self):
        keys = tempfile.mkdtemp(prefix="keys-", dir=self.work)
        other_key = os.path.join(keys, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", other_key], check=True,
                       capture_output=True)

        def end_record(p):
            return p.rfind(b"PK\x05\x06")

        # (name, the changed package from the signed one and its entries)
        rows = [
            ("a byte of a fetched entry's data",
             lambda p, e: flip(p, entry_extents(p)["manual.pdf"][0] + 700000)),
            ("a byte of a fetched entry's local header name",
             lambda p, e: flip(p, entry_extents(p)["manual.pdf"][0] + 30)),
            ("a byte of the central directory",
             lambda p, e: flip(p, (directory_offset(p) + end_record(p)) // 2)),
            ("a byte of the end record", lambda p, e: flip(p, end_record(p) + 12)),
            ("a digit of the signature", lambda p, e: other_hex_digit(p, len(p) - 181 + 40)),
            ("signed by another key", lambda p, e: self.pack(e, other_key)),
            ("a fetched entry's data replaced, its CRC-32 and sizes kept",
             lambda p, e: self.with_other_data(p, e, "manual.pdf")),
        ]
        server = self.fault_server(b"2.0", b"")
        for name, change in rows:
            with self.subTest(name):
                app, entries = self.signed_app(re.sub(r"\W", "_", name))
                genuine = self.pack(entries, PACKAGE_KEY)
                server.put(ts.PACKAGE_PATH, change(genuine, entries))
                before = app.snapshot()
                run = app.run()
                self.assertEqual(run.status, EXIT_FILES_FAILURE, run.stderr)
                self.assertEqual(run.boxes, [("advertencia", FILES_FAILURE)])
                after = {k: v for k, v in app.snapshot().items() if k not in KEPT}
                self.assertEqual(after, {k: v for k, v in before.items() if k != "ver.info"})
                self.assertEqual(app.starts(expected=0), [])

                server.put(ts.PACKAGE_PATH, genuine)
                run = app.run()
                self.assertUpdated(app, run, entries, dict(CONFIG, **{RECORD: record_of(b"2.0")}))

    def with_other_data(self, package, entries, name):
        """The package with the data of entry `name` replaced by other bytes
        of the same length and CRC-32 that pack deflates to the same size:
        only the entry's digest tells them apart."""
        data = entries[name]
        other = forge_crc32(random.Random("other " + name).randbytes(len(data)), zlib.crc32(data))
        forged = self.pack(dict(entries, **{name: other}))
        start, end = entry_extents(package)[name]
        forged_start, forged_end = entry_extents(forged)[name]
        header = local_header_size(package, start)
        self.assertEqual(header, local_header_size(forged, forged_start))
        # CRC-32, compressed and uncompressed sizes as the local header has them.
        self.assertEqual(package[start + 14:start + 26], forged[forged_start + 14:forged_start + 26])
        self.assertEqual(end - start, forged_end - forged_start)
        self.assertNotEqual(package[start:end], forged[forged_start:forged_end])
        return package[:start + header] + forged[forged_start + header:forged_end] + package[end:]


def local_header_size(package, at):
    return (30 + int.from_bytes(package[at + 26:at + 28], "little") +
            int.from_bytes(package[at + 28:at + 30], "little"))


def forge_crc32(data, target):
    """`data` with its last four bytes set so that its CRC-32 is `target`:
    CRC-32 is affine in those bits, so they are solved for over GF(2)."""
    state = zlib.crc32(data[:-4])
    base = zlib.crc32(bytes(4), state)
    basis = {}  # highest bit -> (effect on the CRC, the bits that make it)
    for bit in range(32):
        effect, bits = zlib.crc32((1 << bit).to_bytes(4, "little"), state) ^ base, 1 << bit
        for top in sorted(basis, reverse=True):
            if effect >> top & 1:
                effect, bits = effect ^ basis[top][0], bits ^ basis[top][1]
        if effect:
            basis[effect.bit_length() - 1] = (effect, bits)
    want, bits = target ^ base, 0
    for top in sorted(basis, reverse=True):
        if want >> top & 1:
            want, bits = want ^ basis[top][0], bits ^ basis[top][1]
    assert want == 0
    forged = data[:-4] + bits.to_bytes(4, "little")
    assert zlib.crc32(forged) == target
    return forged


def other_hex_digit(package, at):
    digit = package[at:at + 1]
    assert digit in b"0123456789abcdef", "a digit of the signature's hex text"
    return package[:at] + (b"1" if digit == b"0" else b"0") + package[at + 1:]


if __name__ == "__main__":
    unittest.main()
