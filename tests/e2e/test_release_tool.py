"""tuvelu-release end to end: a release made with pack, served by nginx,
passes check, and the real updater installs it; broken releases each fail
the one check that names them, served by nginx where nginx can serve them and
by the fault server otherwise.
"""

import gzip
import io
import os
import pty
import random
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import testservers as ts
from test_updater import AppDirectory, SIGNED_UPDATER, SWITCH, stand_in

TOOL = os.environ.get("TUVELU_RELEASE_TOOL", "")
# The test-only publisher key pair the signed updater is built with.
PACKAGE_KEY = os.environ.get("TUVELU_TEST_PACKAGE_KEY", "")
PACKAGE_PUBLIC_KEY = os.environ.get("TUVELU_TEST_PACKAGE_PUBLIC_KEY", "")
UPDATER = os.environ.get("TUVELU_E2E_UPDATER", "")
PORT = int(os.environ.get("TUVELU_E2E_PORT", "47443"))
SERVER = "https://localhost:%d" % PORT
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Chrome/142.0.0.0 Safari/537.36")

CHECKS = ["connection", "version file", "version text", "size probe", "ranged pieces",
          "cache-busting query", "package archive", "main program", "package version",
          "package signature", "differential"]
RELEASE_CHECKS = ["release ver.info", "release update.zip"]

certificates = None


def setUpModule():
    global certificates
    if not TOOL or not UPDATER or os.geteuid() != 0:
        raise unittest.SkipTest("needs root, TUVELU_RELEASE_TOOL and TUVELU_E2E_UPDATER "
                                "(run through ctest)")
    certificates = ts.TrustedCertificates().start()


def tearDownModule():
    if certificates is not None:
        certificates.stop()


class Report:
    """check's output: {name: (state, detail, fix)} in order, the summary."""

    LINE = re.compile(r"^(PASS|FAIL|SKIP)  (.{20}) (.*)$")

    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.checks = {}
        lines = stdout.split("\n")
        for index, line in enumerate(lines):
            match = self.LINE.match(line)
            if match:
                fix = lines[index + 1] if index + 1 < len(lines) else ""
                self.checks[match.group(2).strip()] = (
                    match.group(1), match.group(3),
                    fix[len("      fix: "):] if fix.startswith("      fix: ") else "")
        self.summary = [line for line in lines if line.startswith("result: ")]

    def states(self, state):
        return [name for name, (found, _, _) in self.checks.items() if found == state]


def flip_local_header_time(package):
    """The package with one byte changed where no reader looks: the first
    local header's modification time."""
    data = bytearray(package)
    assert data[:4] == b"PK\x03\x04"
    data[10] ^= 0x01
    return bytes(data)


def clear_utf8_flags(package):
    """The package with its names' UTF-8 flags cleared, as Info-ZIP zip on
    Linux writes UTF-8 names."""
    data = bytearray(package)
    for signature, flag_offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        start = 0
        while (start := data.find(signature, start)) >= 0:
            data[start + flag_offset + 1] &= ~0x08 & 0xFF
            start += 4
    return bytes(data)


def zip_of(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


class ReleaseToolTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tuvelu-release-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.record = os.path.join(self.work, "app.record")
        self.files = {
            "tuvel.exe": stand_in("2.0", self.record),
            # Incompressible and over two pieces of 512 KiB once packed.
            "manual.pdf": random.Random(2).randbytes(1_200_000),
            "l\u00e9ame.txt": "Versi\u00f3n 2.0\n".encode("utf-8"),
        }

    def pack(self, version="2.0", files=None, extra=()):
        """Packs a release folder; returns OUT."""
        source = os.path.join(self.work, "release-" + version)
        os.makedirs(source)
        for name, data in (files or self.files).items():
            with open(os.path.join(source, name), "wb") as out:
                out.write(data)
        out = os.path.join(self.work, "out-" + version)
        result = subprocess.run([TOOL, "pack", source, "--version", version, "--out", out, *extra],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def read(self, out, name):
        with open(os.path.join(out, name), "rb") as source:
            return source.read()

    def check(self, *arguments, stderr=None):
        result = subprocess.run([TOOL, "check", SERVER, *arguments], capture_output=stderr is None,
                                stdout=subprocess.PIPE if stderr is not None else None,
                                stderr=stderr, timeout=120)
        return Report(result.returncode, result.stdout.decode("utf-8"),
                      result.stderr.decode("utf-8") if result.stderr else "")

    def nginx(self, version, package, tls="TLSv1.2", certificate=None, key=None, locations=""):
        root = ts.publish_release(os.path.join(self.work, "www"), version, package)
        server = ts.NginxServer(os.path.join(self.work, "nginx"), PORT, root,
                                certificate or certificates.certificate,
                                key or certificates.key, tls=tls, locations=locations).start()
        self.addCleanup(server.stop)
        return server

    def fault_server(self, version, package):
        server = ts.FaultServer(PORT, certificates.certificate, certificates.key,
                                objects={ts.VERSION_PATH: version,
                                         ts.PACKAGE_PATH: package}).start()
        self.addCleanup(server.stop)
        return server


class GoodRelease(ReleaseToolTestCase):
    def test_pack_serve_check_then_the_updater_installs_it(self):
        out = self.pack()
        nginx = self.nginx(self.read(out, "ver.info"), self.read(out, "update.zip"))

        report = self.check("--release", out, "--installed", "1.0", "1.9", "--installed", "")
        self.assertEqual(report.status, 0, report.stdout + report.stderr)
        expected = CHECKS + RELEASE_CHECKS + ["installed \"1.0\"", "installed \"1.9\"",
                                              "installed \"\""]
        self.assertEqual(list(report.checks), expected)
        self.assertEqual(report.states("PASS"), expected)
        self.assertEqual(report.summary, [
            "result: ready: all 16 checks passed; clients built without a publisher's key at "
            "\"1.0\", \"1.9\" and \"\" can install this release; not checked: clients built with "
            "a key (check with --key PUB if yours carry one)"])
        self.assertIn("warning: clients built with a publisher's key refuse an unsigned package",
                      report.stdout)
        self.assertEqual(report.stderr, "")  # no progress bar off a terminal

        # Only the requests a client makes, each on a connection of its own:
        # the version with a decimal comma, the download with a point.
        # Then the tail, as differential clients ask for it first.
        log = nginx.access_log()
        size = len(self.read(out, "update.zip"))
        self.assertEqual([(e["method"], e["uri"]) for e in log[:2]],
                         [("GET", ts.VERSION_PATH), ("HEAD", ts.PACKAGE_PATH)])
        self.assertEqual([e["range"] for e in log[1:]],
                         ["bytes=0-", "bytes=0-524287", "bytes=524288-1048575",
                          "bytes=1048576-%d" % (size - 1), "bytes=%d-%d" % (size - 65536, size - 1)])
        self.assertRegex(log[0]["query"], r"^avoidTheCaches=[0-9]+,[0-9]+$")
        self.assertEqual(len({e["query"] for e in log[1:]}), 1)
        self.assertRegex(log[1]["query"], r"^avoidTheCaches=[0-9]+\.[0-9]+$")
        for entry in log:
            self.assertEqual((entry["tls"], entry["user_agent"], entry["connection"],
                              entry["connection_requests"]),
                             ("TLSv1.2", USER_AGENT, "close", "1"))

        # The real updater, at 1.0, installs the release and starts it.
        app = AppDirectory(self.work, version=b"1.0")
        run = app.run()
        self.assertEqual(run.status, 0, run.stderr)
        for name, data in self.files.items():
            self.assertEqual(app.read(name), data, name)
        self.assertEqual(app.read("ver.info"), b"2.0")
        self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])

    def test_progress_bar_on_a_terminal(self):
        out = self.pack()
        self.nginx(self.read(out, "ver.info"), self.read(out, "update.zip"))
        leader, follower = pty.openpty()
        try:
            report = self.check(stderr=follower)
        finally:
            os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(leader)
        self.assertEqual(report.status, 0, report.stdout)
        self.assertIn(b"\r[" + b"#" * 30 + b"] 100%", shown)
        self.assertRegex(shown, rb"\r\[#*\.+\] +[0-9]+%  [0-9.]+ of [0-9.]+ MiB")

    def test_versions_a_client_would_not_be_offered(self):
        out = self.pack("1.10")
        self.nginx(self.read(out, "ver.info"), self.read(out, "update.zip"))
        report = self.check("--installed", "1.9", "1.09", "1.10")
        self.assertEqual(report.status, 1)
        self.assertEqual(report.states("FAIL"), ["installed \"1.9\"", "installed \"1.10\""])
        state, detail, fix = report.checks["installed \"1.9\""]
        self.assertIn("read as numbers, \"1.10\" is newer than \"1.9\"", detail)
        self.assertIn("sorts after \"1.9\"", fix)
        self.assertEqual(report.checks["installed \"1.09\""][0], "PASS")


    def test_a_name_shaped_like_a_short_name_is_warned_about_and_installed(self):
        self.files["LOG~1.TXT"] = b"registro"
        out = self.pack()
        self.nginx(self.read(out, "ver.info"), self.read(out, "update.zip"))
        report = self.check("--release", out)
        self.assertEqual(report.status, 0, report.stdout + report.stderr)
        self.assertIn("warning: entry \"LOG~1.TXT\" is shaped like a short (8.3) name", report.stdout)
        # Nothing on POSIX has short names: the updater installs it.
        app = AppDirectory(self.work, version=b"1.0")
        run = app.run()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(app.read("LOG~1.TXT"), b"registro")

class PrivateAuthority(ReleaseToolTestCase):
    def test_check_ca_trusts_a_staging_servers_authority_for_the_check_alone(self):
        out = self.pack()
        self.nginx(self.read(out, "ver.info"), self.read(out, "update.zip"),
                   certificate=certificates.untrusted_certificate, key=certificates.untrusted_key)
        staging_ca = os.path.join(certificates.directory, "untrusted", "ca.crt")

        report = self.check("--release", out)
        self.assertEqual(report.states("FAIL"), ["connection"], report.stdout)
        report = self.check("--release", out, "--ca", staging_ca)
        # Every check passes, but clients do not trust that authority.
        self.assertEqual(report.states("FAIL") + report.states("SKIP"), [], report.stdout)
        self.assertEqual(report.status, 1, report.stdout)
        self.assertIn("not ready for clients", report.summary[0])
        self.assertIn("verified against " + staging_ca, report.checks["connection"][1])
        self.assertIn("warning: the certificate was verified against " + staging_ca, report.stdout)
        # Clients trust only the system's store: the updater does not connect.
        app = AppDirectory(self.work, version=b"1.0")
        run = app.run()
        self.assertNotEqual(app.read("ver.info"), b"2.0", run.stderr)

        for wrong in (os.path.join(self.work, "missing.crt"), os.path.join(out, "ver.info")):
            result = subprocess.run([TOOL, "check", SERVER, "--ca", wrong], capture_output=True,
                                    text=True)
            self.assertEqual(result.returncode, 2, result.stderr)

    def test_the_given_authority_replaces_the_systems_store(self):
        out = self.pack()
        self.nginx(self.read(out, "ver.info"), self.read(out, "update.zip"))
        staging_ca = os.path.join(certificates.directory, "untrusted", "ca.crt")
        report = self.check("--ca", staging_ca)
        self.assertEqual(report.states("FAIL"), ["connection"], report.stdout)


class BrokenReleases(ReleaseToolTestCase):
    def test_each_fails_the_check_that_names_it(self):
        out = self.pack()
        version = self.read(out, "ver.info")
        package = self.read(out, "update.zip")
        # The same release, but a local ver.info of another version.
        other_version_file = os.path.join(self.work, "other-ver.info")
        shutil.copytree(out, other_version_file)
        with open(os.path.join(other_version_file, "ver.info"), "wb") as changed:
            changed.write(b"2.00")
        gzip_locations = ("    location = %s {\n"
                          "      add_header Content-Encoding gzip;\n"
                          "    }\n" % ts.VERSION_PATH)
        # (what, server, served version, served package, extra arguments,
        #  the checks that fail)
        cases = [
            ("trailing CRLF", "nginx", b"2.0\r\n", package, [], "version text, package version"),
            ("byte-order mark", "nginx", b"\xef\xbb\xbf2.0", package, [],
             "version text, package version"),
            ("gzip-encoded ver.info", "nginx gzip", gzip.compress(version, mtime=0), package, [],
             "version text, package version"),
            ("package ver.info differs from the served one", "nginx", b"2.1", package, [],
             "package version"),
            ("an object differs from the local file by one byte", "nginx", version,
             flip_local_header_time(package), ["--release", out], "release update.zip"),
            ("ver.info differs from the local file", "nginx", version, package,
             ["--release", other_version_file], "release ver.info"),
            ("a package without tuvel.exe", "nginx", version,
             zip_of({"ver.info": b"2.0", "manual.pdf": b"x"}), [], "main program"),
            ("an unsafe name", "nginx", version,
             zip_of({"tuvel.exe": b"MZ", "ver.info": b"2.0", "../tuvel.exe": b"MZ"}), [],
             "package archive"),
            ("names without the UTF-8 flag", "nginx", version, clear_utf8_flags(package), [],
             "package archive"),
            ("a TLS 1.3-only server", "nginx TLSv1.3", version, package, [], "connection"),
            ("an untrusted certificate", "nginx untrusted", version, package, [], "connection"),
            ("a certificate for another host", "nginx wrong host", version, package, [],
             "connection"),
            ("ranged HEAD answered 200", "fault", version, package,
             [ts.serve()] + [ts.ignore_range()] * 3, "size probe"),
            ("wrong Content-Range", "fault", version, package,
             [ts.serve(), ts.serve()] + [ts.wrong_offset(1)] * 3, "ranged pieces"),
            ("ver.info missing", "fault", version, package,
             [ts.status(404)] * 3, "version file"),
        ]
        for what, server, served_version, served_package, extra, failing in cases:
            with self.subTest(what):
                arguments = [a for a in extra if isinstance(a, str)]
                if server.startswith("nginx"):
                    certificate, key = certificates.certificate, certificates.key
                    if server == "nginx untrusted":
                        certificate = certificates.untrusted_certificate
                        key = certificates.untrusted_key
                    if server == "nginx wrong host":
                        certificate = certificates.wrong_host_certificate
                        key = certificates.wrong_host_key
                    nginx = self.nginx(served_version, served_package,
                                       tls="TLSv1.3" if server == "nginx TLSv1.3" else "TLSv1.2",
                                       certificate=certificate, key=key,
                                       locations=gzip_locations if server == "nginx gzip" else "")
                    report = self.check(*arguments)
                    nginx.stop()
                else:
                    fault = self.fault_server(served_version, served_package)
                    plan = [a for a in extra if not isinstance(a, str)]
                    # The first action is for ver.info (three for a
                    # version file that is missing), the rest for the package.
                    split = 3 if what == "ver.info missing" else 1
                    fault.plan(ts.VERSION_PATH, *plan[:split])
                    fault.plan(ts.PACKAGE_PATH, *plan[split:])
                    report = self.check(*arguments)
                    fault.stop()
                self.assertEqual(report.status, 1, report.stdout)
                failing = failing.split(", ")
                self.assertEqual(report.states("FAIL"), failing, report.stdout)
                for name in failing:
                    state, detail, fix = report.checks[name]
                    self.assertTrue(detail and fix, report.stdout)
                self.assertRegex(report.summary[0], r"^result: \d+ of \d+ checks passed, %d failed, "
                                                    r"\d+ skipped: the release is not ready(; .*)?$"
                                 % len(failing))

    def test_pieces_other_than_asked_that_clients_take_pass(self):
        out = self.pack()
        # (what, the answer to the first piece, pieces, a warning)
        for what, action, pieces, warning in (
                ("shorter, with its Content-Range", ts.short(100_000), "4 pieces", None),
                ("longer, to the end of the package", ts.to_end(), "3 pieces",
                 "sends more than the bytes asked for")):
            with self.subTest(what):
                fault = self.fault_server(self.read(out, "ver.info"), self.read(out, "update.zip"))
                fault.plan(ts.PACKAGE_PATH, ts.serve(), action)
                report = self.check("--release", out)
                fault.stop()
                self.assertEqual(report.status, 0, report.stdout)
                self.assertIn(pieces, report.checks["ranged pieces"][1])
                if warning:
                    self.assertIn("warning: the server " + warning, report.stdout)
                else:
                    self.assertNotIn("warning: the server", report.stdout)


class ParallelCheck(ReleaseToolTestCase):
    def test_pieces_side_by_side_pass_a_store_and_fail_a_rate_limit(self):
        out = self.pack()
        package = self.read(out, "update.zip")
        pieces = ["bytes=%d-%d" % (start, min(start + 524288, len(package)) - 1)
                  for start in range(0, len(package), 524288)]
        self.assertGreater(len(pieces), 1)

        nginx = self.nginx(self.read(out, "ver.info"), package)
        report = self.check("--release", out, "--parallel", "4")
        self.assertEqual(report.status, 0, report.stdout + report.stderr)
        self.assertEqual(report.checks["ranged pieces"][:2],
                         ("PASS", "%d pieces, each 206 with the right Content-Range, up to 4 at once"
                          % len(pieces)))
        gets = [e for e in nginx.access_log() if e["method"] == "GET" and e["range"]]
        tail = "bytes=%d-%d" % (len(package) - 65536, len(package) - 1)
        self.assertEqual(sorted(e["range"] for e in gets[:-1]), sorted(pieces))
        self.assertEqual(gets[-1]["range"], tail)  # the differential clients' first request
        nginx.stop()

        # A server that answers one request at a time, each piece held 6 s so
        # that the requests and their retries (5 s, 10 s later) meet: the ones
        # beyond the first get 429. One piece at a time passes; side by side
        # a piece runs out of attempts and the pieces check fails.
        server = self.fault_server(self.read(out, "ver.info"), package)
        server.most_side_by_side = 1
        for parallel, passes in (("1", True), ("4", False)):
            with self.subTest(parallel=parallel):
                for piece in pieces:
                    server.plan(ts.PACKAGE_PATH, *[ts.stall(6, then=ts.serve())] * 3, range_value=piece)
                report = self.check("--parallel", parallel)
                state, detail, _ = report.checks["ranged pieces"]
                self.assertEqual(state, "PASS" if passes else "FAIL", report.stdout)
                if not passes:
                    self.assertIn("429", detail)
                with server._lock:
                    for piece in pieces:
                        server._plans.pop((ts.PACKAGE_PATH, piece), None)

    def test_parallel_takes_a_number_of_pieces(self):
        for value in ("0", "x", "100", ""):
            with self.subTest(value=value):
                self.assertEqual(self.check("--parallel", value).status, 2)


class SignedRelease(ReleaseToolTestCase):
    """pack --sign with the publisher's key, check --key with its public key,
    and the updater built with that public key installs the release."""

    def setUp(self):
        super().setUp()
        if not (PACKAGE_KEY and PACKAGE_PUBLIC_KEY and SIGNED_UPDATER):
            self.skipTest("needs the test-only package key and the signed updater")

    def test_signed_release_passes_check_and_the_signed_updater_installs_it(self):
        out = self.pack(extra=("--sign", PACKAGE_KEY))
        self.nginx(self.read(out, "ver.info"), self.read(out, "update.zip"))
        report = self.check("--release", out, "--key", PACKAGE_PUBLIC_KEY)
        self.assertEqual(report.status, 0, report.stdout + report.stderr)
        self.assertEqual(list(report.checks), CHECKS + RELEASE_CHECKS)
        self.assertEqual(report.states("FAIL"), [])
        self.assertIn("signature version 2", report.checks["differential"][1])
        self.assertEqual(report.summary, [
            "result: ready: all 13 checks passed; clients built with %s at versions below "
            "\"2.0\" that never installed a version after \"2.0\" can install this release; not "
            "checked: clients that did (give --highest H, the highest version ever published)"
            % PACKAGE_PUBLIC_KEY])

        app = AppDirectory(self.work, version=b"1.0", updater=SIGNED_UPDATER)
        run = app.run()
        self.assertEqual(run.status, 0, run.stderr)
        for name, data in self.files.items():
            self.assertEqual(app.read(name), data, name)
        self.assertEqual(app.starts(), [("2.0", app.main_program(), SWITCH)])

    def test_unsigned_or_otherwise_signed_packages_fail_the_signature_check(self):
        keys = os.path.join(self.work, "keys")
        result = subprocess.run([TOOL, "keygen", keys], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        for case, extra in [("unsigned", ()),
                            ("another key", ("--sign", os.path.join(keys, "publisher-private.pem")))]:
            with self.subTest(case=case):
                out = self.pack(version="2." + str(len(extra)), extra=extra)
                server = ts.FaultServer(PORT, certificates.certificate, certificates.key,
                                        objects={ts.VERSION_PATH: self.read(out, "ver.info"),
                                                 ts.PACKAGE_PATH: self.read(out, "update.zip")})
                server.start()
                try:
                    report = self.check("--key", PACKAGE_PUBLIC_KEY)
                finally:
                    server.stop()
                self.assertEqual(report.status, 1, report.stdout)
                self.assertEqual(report.states("FAIL"), ["package signature"], report.stdout)
                self.assertIn("--sign KEY", report.checks["package signature"][2])


def differential_fetch(package, installed):
    """What a differential client with the files ``installed`` (name: bytes)
    fetches of ``package``: the last 64 KiB, the rest of the central directory,
    and every entry not installed with the same bytes (ver.info always), from
    its local header to the next one or the directory. Written from the
    format, apart from the tool's own code."""
    size = len(package)
    directory = int.from_bytes(package[-6:-2], "little") if package[-22:-18] == b"PK\x05\x06" else None
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        infos = sorted(archive.infolist(), key=lambda info: info.header_offset)
        if directory is None:
            directory = archive.start_dir
        held_start = min(size - min(size, 65536), directory)
        fetched = size - held_start
        reused = 0
        for index, info in enumerate(infos):
            limit = infos[index + 1].header_offset if index + 1 < len(infos) else directory
            if info.filename != "ver.info" and installed.get(info.filename) == archive.read(info):
                reused += 1
                continue
            fetched += max(0, min(limit, held_start) - info.header_offset)
    return fetched, reused


class DifferentialTerms(ReleaseToolTestCase):
    """check in a differential client's terms, and the bytes such a client
    fetches: check --from DIR and pack --previous DIR."""

    def test_the_tail_the_digests_and_the_signature_version(self):
        out = self.pack()
        version, package = self.read(out, "ver.info"), self.read(out, "update.zip")
        size = len(package)
        tail = "bytes=%d-%d" % (size - 65536, size - 1)
        # (what, served package, a plan for the tail request or None, in the
        #  line, in its warning or None)
        cases = [
            ("packed by the tool", package, None,
             "every entry carries its SHA-256; no signature; the tail (Range: %s) was answered "
             "206 with the right Content-Range" % tail, None),
            ("the tail answered 200", package, ts.ignore_range(), "every entry carries its SHA-256",
             "was answered with status 200"),
            ("made by another tool", zip_of({"tuvel.exe": self.files["tuvel.exe"], "ver.info": b"2.0"}),
             None, "2 of 2 entries carry no SHA-256",
             "entries without their SHA-256: differential clients download the whole package"),
        ]
        for what, served, tail_action, found, warning in cases:
            with self.subTest(what):
                server = self.fault_server(version, served)
                if tail_action is not None:
                    server.plan(ts.PACKAGE_PATH, tail_action, range_value=tail)
                report = self.check()
                server.stop()
                # Never a failure: such clients then download the whole package.
                self.assertEqual(report.status, 0, report.stdout)
                state, detail, _ = report.checks["differential"]
                self.assertEqual(state, "PASS")
                self.assertIn(found, detail)
                if warning:
                    self.assertIn("warning: ", report.stdout)
                    self.assertIn(warning, report.stdout)
                else:
                    self.assertNotIn("differential clients download the whole package", report.stdout)

    def test_check_from_and_pack_previous_say_what_a_client_fetches(self):
        self.pack("2.0")
        previous = os.path.join(self.work, "release-2.0")
        # The next release: a new main program, the rest as it was.
        new_files = dict(self.files, **{"tuvel.exe": stand_in("2.1", self.record)})
        source = os.path.join(self.work, "release-2.1")
        os.makedirs(source)
        for name, data in new_files.items():
            with open(os.path.join(source, name), "wb") as out_file:
                out_file.write(data)
        out = os.path.join(self.work, "out-2.1")
        result = subprocess.run([TOOL, "pack", source, "--version", "2.1", "--out", out,
                                 "--previous", previous], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        package = self.read(out, "update.zip")
        installed = dict(self.files)
        fetched, reused = differential_fetch(package, installed)
        self.assertEqual(reused, 2)  # manual.pdf and léame.txt
        self.assertLess(fetched, len(package) // 4)
        figure = "a differential client with %s installed fetches %d of %d bytes, reusing %d of 4 entries" % (
            previous, fetched, len(package), reused)
        self.assertIn(figure, result.stdout)

        self.nginx(self.read(out, "ver.info"), package)
        # (what, the installed folder's files, besides ver.info)
        cases = [("the previous release", installed),
                 ("nothing installed", {}),
                 ("the large file changed locally", dict(installed, **{"manual.pdf": b"x"})),
                 ("the new release itself", new_files)]
        for index, (what, files) in enumerate(cases):
            with self.subTest(what):
                folder = os.path.join(self.work, "installed-%d" % index)
                os.makedirs(folder)
                for name, data in dict(files, **{"ver.info": b"2.0"}).items():
                    with open(os.path.join(folder, name), "wb") as out_file:
                        out_file.write(data)
                report = self.check("--from", folder)
                self.assertEqual(report.status, 0, report.stdout)
                fetched, reused = differential_fetch(package, files)
                self.assertIn("a differential client with %s installed fetches %d of %d bytes, "
                              "reusing %d of 4 entries" % (folder, fetched, len(package), reused),
                              report.checks["differential"][1])
        self.assertEqual(self.check("--from", os.path.join(self.work, "missing")).status, 2)


if __name__ == "__main__":
    unittest.main()
