"""The real web servers of webservers.py (and nginx) start from their
temporary prefixes, serve the release over TLS 1.2 only, and answer the
updater's two kinds of ranged request as recorded here: the size probe
(``HEAD`` with ``Range: bytes=0-``, which the updater needs answered 206
with the whole size in Content-Length) and a ranged ``GET``. The nginx set-ups
that publishers get wrong answer as their names say.

Requests go through Python's own HTTPS client trusting the test CA alone, so
that what is recorded is the server's answer, not a client's reading of it.
"""

import gzip
import http.client
import os
import random
import shutil
import ssl
import tempfile
import time
import unittest

import testservers as ts
import webservers as ws

PORT = int(os.environ.get("TUVELU_E2E_PORT", "47443"))

# What each server answers to HEAD with "Range: bytes=0-": 206 with the whole
# size in Content-Length and a Content-Range, as the updater's probe needs,
# or 200 with the whole size (lighttpd 1.4 ignores Range on HEAD, as RFC 9110
# allows), which fails the probe.
SIZE_PROBE_STATUS = {
    "nginx": 206,
    "apache": 206,
    "caddy": 206,
    "h2o": 206,
    "lighttpd": 200,
}

work = None
ca = None
certificate = key = None
package = None
root = None


def setUpModule():
    global work, ca, certificate, key, package, root
    work = tempfile.mkdtemp(prefix="tuvelu-webservers-")
    ca = ts.TestCA(os.path.join(work, "ca"))
    certificate, key = ca.issue("localhost", ["localhost", ts.LOOPBACK])
    # Incompressible and over two pieces of 512 KiB.
    package = ts.make_package({"tuvel.exe": b"#!/bin/sh\n",
                               "datos.bin": random.Random(19).randbytes(1_100_000),
                               "ver.info": b"2.0"})
    root = ts.publish_release(os.path.join(work, "www"), b"2.0", package)


def tearDownModule():
    if work:
        shutil.rmtree(work, ignore_errors=True)


def context(tls=ssl.TLSVersion.TLSv1_2):
    """A client context that trusts the test CA alone, pinned to one TLS
    version."""
    result = ssl.create_default_context(cafile=ca.certificate)
    result.minimum_version = result.maximum_version = tls
    return result


class Answer:
    def __init__(self, response, body, tls):
        self.status = response.status
        self.headers = {name.lower(): value for name, value in response.getheaders()}
        self.body = body
        self.tls = tls

    def header(self, name):
        return self.headers.get(name.lower())


def request(method, path, headers=None):
    """One request on a connection of its own, as the updater sends them."""
    connection = http.client.HTTPSConnection("localhost", PORT, context=context(), timeout=15)
    try:
        connection.connect()
        connection.request(method, path, headers=dict(headers or {}, Connection="close"))
        tls = connection.sock.version()
        response = connection.getresponse()
        body = response.read()
        return Answer(response, body, tls)
    finally:
        connection.close()


def start(name, directory, served_root):
    prefix = os.path.join(work, directory)
    if name == "nginx":
        server = ts.NginxServer(prefix, PORT, served_root, certificate, key)
    else:
        server = ws.SERVERS[name](prefix, PORT, served_root, certificate, key)
    return server.start()


class StaticServers(unittest.TestCase):
    """Each server as a publisher would set it up: the release's bytes as
    stored, TLS 1.2 only."""

    def test_each_server(self):
        findings = []
        for name, probe_status in SIZE_PROBE_STATUS.items():
            with self.subTest(server=name):
                self.assertTrue(ws.available(name),
                                "%s is not installed (scripts/test.sh installs it)" % name)
                server = start(name, name, root)
                try:
                    findings.append(self.check_server(name, probe_status))
                finally:
                    server.stop()
        print("\nWhat each server answers (size probe: HEAD, Range: bytes=0-):")
        for line in findings:
            print("  " + line)

    def check_server(self, name, probe_status):
        size = len(package)

        version = request("GET", ts.VERSION_PATH + "?avoidTheCaches=3600.5")
        self.assertEqual((version.status, version.body, version.tls), (200, b"2.0", "TLSv1.2"))
        self.assertIsNone(version.header("Content-Encoding"))

        # TLS 1.2 only: a client that offers TLS 1.3 alone is refused.
        with self.assertRaises(ssl.SSLError, msg=name + " negotiated TLS 1.3"):
            connection = http.client.HTTPSConnection(
                "localhost", PORT, context=context(ssl.TLSVersion.TLSv1_3), timeout=15)
            try:
                connection.request("HEAD", ts.VERSION_PATH)
            finally:
                connection.close()

        probe = request("HEAD", ts.PACKAGE_PATH + "?avoidTheCaches=3600,5", {"Range": "bytes=0-"})
        self.assertEqual(probe.status, probe_status, "%s: %s" % (name, probe.headers))
        self.assertEqual(probe.header("Content-Length"), str(size), name)
        self.assertEqual(probe.body, b"")
        if probe_status == 206:
            self.assertEqual(probe.header("Content-Range"), "bytes 0-%d/%d" % (size - 1, size))
        else:
            self.assertIsNone(probe.header("Content-Range"))

        # The updater's pieces: 512 KiB from an offset, and the last, short one.
        piece = 524288
        for start_at, end_at in ((piece, 2 * piece - 1), (2 * piece, 3 * piece - 1)):
            answer = request("GET", ts.PACKAGE_PATH, {"Range": "bytes=%d-%d" % (start_at, end_at)})
            last = min(end_at, size - 1)
            self.assertEqual(answer.status, 206, name)
            self.assertEqual(answer.header("Content-Range"),
                             "bytes %d-%d/%d" % (start_at, last, size), name)
            self.assertEqual(answer.header("Content-Length"), str(last - start_at + 1), name)
            self.assertEqual(answer.body, package[start_at:last + 1], name)

        return "%-9s HEAD %d, Content-Length %s, Content-Range %s; ranged GET 206" % (
            name, probe.status, probe.header("Content-Length"),
            probe.header("Content-Range") or "none")


class NginxAsPublishersSetItUp(unittest.TestCase):
    def test_content_encoding_label_on_plain_bytes(self):
        server = ws.nginx_content_encoding_label(os.path.join(work, "label"), PORT, root,
                                                 certificate, key)
        with server:
            version = request("GET", ts.VERSION_PATH)
            self.assertEqual((version.status, version.header("Content-Encoding"), version.body),
                             (200, "gzip", b"2.0"))
            probe = request("HEAD", ts.PACKAGE_PATH, {"Range": "bytes=0-"})
            self.assertEqual((probe.status, probe.header("Content-Length"),
                              probe.header("Content-Encoding")),
                             (206, str(len(package)), "gzip"))
            piece = request("GET", ts.PACKAGE_PATH, {"Range": "bytes=0-524287"})
            self.assertEqual((piece.status, piece.header("Content-Encoding")), (206, "gzip"))
            self.assertEqual(piece.body, package[:524288])

    def test_really_gzip_encoded_objects(self):
        encoded_root = ws.publish_gzip_encoded(os.path.join(work, "gzip-www"), b"2.0", package)
        encoded = gzip.compress(package, mtime=0)
        with ws.nginx_gzip_encoded(os.path.join(work, "gzip"), PORT, encoded_root,
                                   certificate, key):
            version = request("GET", ts.VERSION_PATH)
            self.assertEqual((version.status, version.header("Content-Encoding")), (200, "gzip"))
            self.assertNotEqual(version.body, b"2.0")
            self.assertEqual(gzip.decompress(version.body), b"2.0")
            probe = request("HEAD", ts.PACKAGE_PATH, {"Range": "bytes=0-"})
            self.assertEqual((probe.status, probe.header("Content-Length")),
                             (206, str(len(encoded))))
            piece = request("GET", ts.PACKAGE_PATH, {"Range": "bytes=0-99"})
            self.assertEqual((piece.status, piece.header("Content-Encoding")), (206, "gzip"))
            self.assertEqual(piece.body, encoded[:100])

    def test_rate_limit_answers_503(self):
        with ws.nginx_rate_limit(os.path.join(work, "rate"), PORT, root, certificate, key):
            first = request("GET", ts.VERSION_PATH)
            second = request("HEAD", ts.PACKAGE_PATH, {"Range": "bytes=0-"})
            self.assertEqual((first.status, first.body), (200, b"2.0"))
            self.assertEqual(second.status, 503)
            # Ridden out by a pause, as the updater's 5 s retry pause does.
            time.sleep(1.1)
            third = request("HEAD", ts.PACKAGE_PATH, {"Range": "bytes=0-"})
            self.assertEqual((third.status, third.header("Content-Length")),
                             (206, str(len(package))))


if __name__ == "__main__":
    unittest.main()
