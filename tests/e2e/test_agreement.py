"""The release check and the real updater agree, row by row.

Each row is a release served as publishers serve it, by a real web server on
loopback: nginx, Apache, Caddy, h2o and lighttpd as they come; nginx adding a
Content-Encoding label to plain bytes, serving really gzip-encoded objects,
or limiting each client's request rate; a ver.info with a CRLF after the
version, with a byte-order mark, or stale (the clients' own version still
served beside the new package); an unsigned package.

For each row, twice: without a key (tuvelu-release check without --key, and
the updater built without a key) and with one (check --key, and the updater
built with that key). The check passes exactly when the client, at the
previous version, installs the release and stays installed: its next start
installs nothing again.
"""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

import testservers as ts
import webservers as ws
from test_updater import AppDirectory, SIGNED_UPDATER, stand_in

TOOL = os.environ.get("TUVELU_RELEASE_TOOL", "")
UPDATER = os.environ.get("TUVELU_E2E_UPDATER", "")
PACKAGE_KEY = os.environ.get("TUVELU_TEST_PACKAGE_KEY", "")
PACKAGE_PUBLIC_KEY = os.environ.get("TUVELU_TEST_PACKAGE_PUBLIC_KEY", "")
PORT = int(os.environ.get("TUVELU_E2E_PORT", "47443"))
SERVER = "https://localhost:%d" % PORT

certificates = None


def setUpModule():
    global certificates
    if not (TOOL and UPDATER and SIGNED_UPDATER and PACKAGE_KEY and PACKAGE_PUBLIC_KEY) \
            or os.geteuid() != 0:
        raise unittest.SkipTest("needs root, the release tool, both updaters and the test key "
                                "(run through ctest)")
    certificates = ts.TrustedCertificates().start()


def tearDownModule():
    if certificates is not None:
        certificates.stop()


# (row, server, how ver.info is served, package: signed or not,
#  what check and clients do: {"no key": passes, "key": passes})
ROWS = [
    ("nginx", "nginx", "as packed", "signed", {"no key": True, "key": True}),
    ("Apache", "apache", "as packed", "signed", {"no key": True, "key": True}),
    ("Caddy", "caddy", "as packed", "signed", {"no key": True, "key": True}),
    ("h2o", "h2o", "as packed", "signed", {"no key": True, "key": True}),
    # 200 to the ranged HEAD: every client ends in the download failure.
    ("lighttpd", "lighttpd", "as packed", "signed", {"no key": False, "key": False}),
    ("nginx add_header Content-Encoding on plain bytes", "nginx label", "as packed", "signed",
     {"no key": True, "key": True}),
    ("nginx serving gzip-encoded objects", "nginx gzip", "as packed", "signed",
     {"no key": False, "key": False}),
    ("nginx limit_req rate limit", "nginx rate limit", "as packed", "signed",
     {"no key": True, "key": True}),
    ("ver.info with CRLF", "nginx", "crlf", "signed", {"no key": False, "key": False}),
    ("ver.info with a byte-order mark", "nginx", "bom", "signed",
     {"no key": False, "key": False}),
    ("stale ver.info", "nginx", "stale", "signed", {"no key": False, "key": False}),
    ("unsigned package", "nginx", "as packed", "unsigned", {"no key": True, "key": False}),
]


class Agreement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tuvelu-agreement-")
        record = os.path.join(cls.work, "main-program.record")
        source = os.path.join(cls.work, "release")
        os.makedirs(source)
        files = {"tuvel.exe": stand_in("2.0", record),
                 # Incompressible, over two pieces of 512 KiB.
                 "manual.pdf": random.Random(19).randbytes(1_100_000),
                 "l\u00e9ame.txt": "Versi\u00f3n 2.0\n".encode("utf-8")}
        for name, data in files.items():
            with open(os.path.join(source, name), "wb") as out:
                out.write(data)
        cls.files = dict(files, **{"ver.info": b"2.0"})
        cls.out = {}
        for kind, extra in (("unsigned", []), ("signed", ["--sign", PACKAGE_KEY])):
            out = os.path.join(cls.work, "out-" + kind)
            subprocess.run([TOOL, "pack", source, "--version", "2.0", "--out", out,
                            "--previous", "1.0", *extra], check=True, capture_output=True)
            cls.out[kind] = out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def read(self, kind, name):
        with open(os.path.join(self.out[kind], name), "rb") as source:
            return source.read()

    def serve(self, row, server, served_version, package):
        directory = os.path.join(self.work, row.replace(" ", "-"))
        root = os.path.join(directory, "www")
        prefix = os.path.join(directory, "server")
        cert, key = certificates.certificate, certificates.key
        if server == "nginx gzip":
            ws.publish_gzip_encoded(root, served_version, package)
            return ws.nginx_gzip_encoded(prefix, PORT, root, cert, key).start()
        ts.publish_release(root, served_version, package)
        if server == "nginx":
            return ts.NginxServer(prefix, PORT, root, cert, key).start()
        if server == "nginx label":
            return ws.nginx_content_encoding_label(prefix, PORT, root, cert, key).start()
        if server == "nginx rate limit":
            return ws.nginx_rate_limit(prefix, PORT, root, cert, key).start()
        return ws.SERVERS[server](prefix, PORT, root, cert, key).start()

    def check(self, with_key):
        arguments = [TOOL, "check", SERVER, "--installed", "1.0"]
        if with_key:
            arguments += ["--key", PACKAGE_PUBLIC_KEY]
        result = subprocess.run(arguments, capture_output=True, text=True, timeout=240)
        return result.returncode == 0, result.stdout

    def client(self, row, with_key):
        """Whether a client at 1.0 installs the release and stays installed."""
        name = "%s-%s" % (row.replace(" ", "-"), "key" if with_key else "no-key")
        app = AppDirectory(self.work, name=name, version=b"1.0",
                           updater=SIGNED_UPDATER if with_key else UPDATER)
        first = app.run(timeout=240)
        installed = first.status == 0 and all(
            name_ in app.files() and app.read(name_) == data for name_, data in self.files.items())
        if not installed:
            return False, "first start: status %d\n%s" % (first.status, first.stderr)
        # A second start that installs the package again overwrites this.
        app.write("manual.pdf", b"left as it was")
        second = app.run(timeout=240)
        stayed = second.status == 0 and app.read("manual.pdf") == b"left as it was"
        return stayed, "second start: status %d\n%s" % (second.status, second.stderr)

    def test_rows(self):
        table = []
        # TUVELU_AGREEMENT_ROWS=text runs only the rows whose name holds it.
        only = os.environ.get("TUVELU_AGREEMENT_ROWS", "")
        for row, server, served, kind, expected in ROWS:
            if only not in row:
                continue
            with self.subTest(row=row):
                program = "nginx" if server.startswith("nginx") else server
                if not ws.available(program):
                    self.fail("%s is not installed (scripts/test.sh installs it)" % program)
                version = {"as packed": self.read(kind, "ver.info"), "crlf": b"2.0\r\n",
                           "bom": b"\xef\xbb\xbf2.0", "stale": b"1.0"}[served]
                running = self.serve(row, server, version, self.read(kind, "update.zip"))
                try:
                    for mode in ("no key", "key"):
                        with_key = mode == "key"
                        check_passed, report = self.check(with_key)
                        client_ok, outcome = self.client(row, with_key)
                        table.append("%-50s %-6s check %-4s client %s" % (
                            row, mode, "PASS" if check_passed else "FAIL",
                            "installed" if client_ok else "not installed"))
                        self.assertEqual(check_passed, client_ok,
                                         "%s, %s: the check and the client disagree\n%s\n%s"
                                         % (row, mode, report, outcome))
                        self.assertEqual(check_passed, expected[mode],
                                         "%s, %s\n%s\n%s" % (row, mode, report, outcome))
                finally:
                    running.stop()
        print("\nThe check and the clients, row by row:")
        for line in table:
            print("  " + line)


if __name__ == "__main__":
    unittest.main()
