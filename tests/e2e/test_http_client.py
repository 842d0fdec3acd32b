"""The POSIX backend's HTTP client against real servers on loopback, one
request at a time through tuvelu_http_probe."""

import json
import os
import random
import resource
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import testservers as ts

PROBE = os.environ.get("TUVELU_HTTP_PROBE", "")
PORT = int(os.environ.get("TUVELU_E2E_PORT", "47443"))
SIDE_PORT = PORT + 1  # servers beside the main one

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Chrome/142.0.0.0 Safari/537.36")
PROFILE_HEADERS = ["User-Agent: " + USER_AGENT, "Connection: close"]

# libcurl's codes as the client raises them.
CURLE_UNSUPPORTED_PROTOCOL = 1
CURLE_COULDNT_CONNECT = 7
CURLE_PARTIAL_FILE = 18
CURLE_OUT_OF_MEMORY = 27
CURLE_OPERATION_TIMEDOUT = 28
CURLE_SSL_CONNECT_ERROR = 35
CURLE_GOT_NOTHING = 52
CURLE_PEER_FAILED_VERIFICATION = 60

certificates = None


def setUpModule():
    global certificates
    if not PROBE or os.geteuid() != 0:
        raise unittest.SkipTest("needs root and TUVELU_HTTP_PROBE (run through ctest)")
    certificates = ts.TrustedCertificates().start()


def tearDownModule():
    if certificates is not None:
        certificates.stop()


def probe(method, url, *headers, body_out=None, body_limit=None, env=None, times=None,
          preexec_fn=None, timeouts=None, clock_step=None):
    """Runs one request (or the same one ``times`` times with one client);
    returns the probe's JSON answer as a dict (a list of them with times)."""
    command = ([PROBE] + (["--body-out", body_out] if body_out else [])
               + (["--body-limit", str(body_limit)] if body_limit is not None else [])
               + (["--times", str(times)] if times else [])
               + (["--timeouts", str(timeouts)] if timeouts else [])
               + (["--clock-step", str(clock_step)] if clock_step is not None else [])
               + [method, url, *headers])
    result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, **(env or {})), preexec_fn=preexec_fn)
    answers = [json.loads(line) for line in result.stdout.splitlines()]
    return answers if times else answers[0]


def url(path, port=PORT, query="avoidTheCaches=3600"):
    return "https://localhost:%d%s?%s" % (port, path, query)


class HttpClientAgainstNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tuvelu-http-")
        cls.package = random.Random(7).randbytes(1300000)
        root = ts.publish_release(os.path.join(cls.work, "www"), b"2.0\r\n", cls.package)
        cls.nginx = ts.NginxServer(os.path.join(cls.work, "nginx"), PORT, root,
                                   certificates.certificate, certificates.key).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_responses_carry_status_length_and_exact_body(self):
        body_file = os.path.join(self.work, "body")
        cases = [
            # method, path, range, status, content length, body
            ("GET", ts.VERSION_PATH, None, 200, "5", b"2.0\r\n"),
            ("HEAD", ts.PACKAGE_PATH, "bytes=0-", 206, str(len(self.package)), b""),
            ("GET", ts.PACKAGE_PATH, "bytes=524288-1048575", 206, "524288",
             self.package[524288:1048576]),
            ("GET", ts.PACKAGE_PATH, "bytes=1048576-1299999", 206, "251424",
             self.package[1048576:]),
            ("GET", ts.UPDATE_PATH + "/missing", None, 404, None, None),
        ]
        for method, path, range_value, status, length, body in cases:
            with self.subTest(method=method, path=path, range=range_value):
                headers = PROFILE_HEADERS[:1] + (["Range: " + range_value] if range_value else [])
                answer = probe(method, url(path), *headers, PROFILE_HEADERS[1], body_out=body_file)
                self.assertTrue(answer.get("arrived"), answer)
                self.assertEqual(answer["status"], status)
                if length is not None:
                    self.assertEqual(answer["content_length"], length)
                if body is not None:
                    with open(body_file, "rb") as got:
                        self.assertEqual(got.read(), body)

    def test_each_request_is_tls12_on_its_own_connection_with_the_query_as_given(self):
        before = len(self.nginx.access_log())
        for value in ("3600", "45296,12", "45296.12"):
            answer = probe("GET", url(ts.VERSION_PATH, query="avoidTheCaches=" + value),
                           *PROFILE_HEADERS)
            self.assertEqual(answer.get("status"), 200, answer)
        entries = self.nginx.access_log()[before:]
        self.assertEqual([e["query"] for e in entries],
                         ["avoidTheCaches=3600", "avoidTheCaches=45296,12", "avoidTheCaches=45296.12"])
        for entry in entries:
            self.assertEqual(entry["tls"], "TLSv1.2")
            self.assertEqual(entry["protocol"], "HTTP/1.1")
            self.assertEqual(entry["connection"], "close")
            self.assertEqual(entry["user_agent"], USER_AGENT)
            self.assertEqual(entry["connection_requests"], "1")
        self.assertEqual(len({e["connection_id"] for e in entries}), len(entries))

    def test_one_client_resumes_its_first_session_on_every_later_connection(self):
        for resumption, expected in ((True, [".", "r", "r", "r"]), (False, ["."] * 4)):
            with self.subTest(resumption=resumption), \
                    ts.NginxServer(os.path.join(self.work, "nginx-sessions"), SIDE_PORT, self.nginx.root,
                                   certificates.certificate, certificates.key,
                                   resumption=resumption) as side:
                answers = probe("GET", url(ts.VERSION_PATH, port=SIDE_PORT), *PROFILE_HEADERS, times=4)
                self.assertEqual([a.get("status") for a in answers], [200] * 4, answers)
                log = side.access_log()
                self.assertEqual([e["session_reused"] for e in log], expected)
                self.assertEqual([(e["tls"], e["connection_requests"]) for e in log], [("TLSv1.2", "1")] * 4)
                self.assertEqual(len({e["connection_id"] for e in log}), 4)

    def test_a_server_that_speaks_only_tls13_is_not_reached(self):
        with ts.NginxServer(os.path.join(self.work, "nginx13"), SIDE_PORT, self.nginx.root,
                            certificates.certificate, certificates.key, tls="TLSv1.3") as tls13:
            answer = probe("GET", url(ts.VERSION_PATH, port=SIDE_PORT), *PROFILE_HEADERS)
            self.assertEqual(answer.get("error_code"), CURLE_SSL_CONNECT_ERROR, answer)
            self.assertEqual(tls13.access_log(), [])

    def test_the_proxy_environment_applies(self):
        answer = probe("GET", url(ts.VERSION_PATH), *PROFILE_HEADERS,
                       env={"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
                            "no_proxy": "", "NO_PROXY": ""})
        self.assertEqual(answer.get("error_code"), CURLE_COULDNT_CONNECT, answer)


class HttpClientAgainstFaultServer(unittest.TestCase):
    def setUp(self):
        self.server = ts.FaultServer(PORT, certificates.certificate, certificates.key,
                                     objects={ts.VERSION_PATH: b"2.0",
                                              ts.PACKAGE_PATH: bytes(range(256)) * 10}).start()
        self.addCleanup(self.server.stop)

    def test_headers_go_out_in_the_given_order_and_nothing_else_is_added(self):
        probe("GET", url(ts.PACKAGE_PATH), "User-Agent: " + USER_AGENT, "Range: bytes=0-9",
              "Connection: close")
        probe("GET", url(ts.VERSION_PATH), "User-Agent: " + USER_AGENT)  # no Connection given
        first, second = self.server.requests
        # libcurl's own Host and Accept: */* lead; then the request's headers.
        self.assertEqual(first.headers, [("Host", "localhost:%d" % PORT), ("Accept", "*/*"),
                                         ("User-Agent", USER_AGENT), ("Range", "bytes=0-9"),
                                         ("Connection", "close")])
        self.assertEqual(second.headers, [("Host", "localhost:%d" % PORT), ("Accept", "*/*"),
                                          ("User-Agent", USER_AGENT), ("Connection", "close")])
        self.assertEqual(first.tls_version, "TLSv1.2")
        self.assertNotEqual(first.connection_id, second.connection_id)

    def test_error_statuses_are_responses_and_broken_transfers_are_errors(self):
        cases = [
            (ts.status(500, b"boom"), {"status": 500, "body_length": 4}),
            (ts.status(404), {"status": 404}),
            (ts.drop(), {"error_code": CURLE_GOT_NOTHING}),
            (ts.cut(100), {"error_code": CURLE_PARTIAL_FILE}),
            (ts.redirect("https://localhost:%d%s" % (PORT, ts.VERSION_PATH)), {"status": 200, "body_length": 3}),
            (ts.redirect("http://localhost:%d%s" % (PORT, ts.VERSION_PATH)),
             {"error_code": CURLE_UNSUPPORTED_PROTOCOL}),
        ]
        for action, expected in cases:
            with self.subTest(action=action.kind, status=action.status):
                self.server.plan(ts.PACKAGE_PATH, action)
                answer = probe("GET", url(ts.PACKAGE_PATH), *PROFILE_HEADERS)
                self.assertEqual({k: answer.get(k) for k in expected}, expected, answer)

    def test_at_most_the_body_limit_is_received(self):
        body_file = os.path.join(tempfile.mkdtemp(prefix="tuvelu-http-"), "body")
        self.addCleanup(shutil.rmtree, os.path.dirname(body_file), ignore_errors=True)
        data = self.server.objects[ts.PACKAGE_PATH]
        flood = 64 << 20
        cases = [
            # action, range, limit, status, body, over the limit
            (ts.flood(200, flood), "bytes=0-99", 524288, 200, data + b"\xa5" * (524288 - len(data)), True),
            (ts.flood(206, flood), "bytes=100-199", 100, 206, data[100:200], True),
            (ts.to_end(), "bytes=100-199", 100, 206, data[100:200], True),
            (ts.serve(), "bytes=100-199", 100, 206, data[100:200], False),
            (ts.short(10), "bytes=100-199", 100, 206, data[100:110], False),
        ]
        for action, range_value, limit, status, body, over in cases:
            with self.subTest(action=action.kind, status=action.status):
                self.server.plan(ts.PACKAGE_PATH, action)
                answer = probe("GET", url(ts.PACKAGE_PATH), *PROFILE_HEADERS[:1], "Range: " + range_value,
                               PROFILE_HEADERS[1], body_out=body_file, body_limit=limit)
                self.assertEqual((answer.get("status"), answer.get("body_over_limit")), (status, over),
                                 answer)
                with open(body_file, "rb") as got:
                    self.assertEqual(got.read(), body)
                # The client closed the connection instead of taking the flood.
                self.assertLess(self.server.requests[-1].body_sent, flood // 2)

    def test_running_out_of_memory_inside_a_transfer_leaves_the_client_usable(self):
        # No body limit, and an address space too small for the flood: the
        # allocation fails inside libcurl's write callback, which must turn it
        # into an error of that request and leave the next one unharmed.
        def small_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (768 << 20, 768 << 20))

        self.server.plan(ts.PACKAGE_PATH, ts.flood(200, 4 << 30))
        first, second = probe("GET", url(ts.PACKAGE_PATH), *PROFILE_HEADERS, times=2,
                              preexec_fn=small_address_space)
        self.assertEqual(first.get("error_code"), CURLE_OUT_OF_MEMORY, first)
        self.assertEqual((second.get("status"), second.get("body_length")),
                         (200, len(self.server.objects[ts.PACKAGE_PATH])), second)
        self.assertEqual([r.action for r in self.server.requests], ["flood", "serve"])

    def test_certificates_are_checked_for_trust_and_host_name(self):
        cases = [
            ("untrusted CA", certificates.untrusted_certificate, certificates.untrusted_key,
             (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2), CURLE_PEER_FAILED_VERIFICATION),
            ("other host", certificates.wrong_host_certificate, certificates.wrong_host_key,
             (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2), CURLE_PEER_FAILED_VERIFICATION),
            ("TLS 1.3 only", certificates.certificate, certificates.key,
             (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3), CURLE_SSL_CONNECT_ERROR),
            ("TLS 1.1 only", certificates.certificate, certificates.key,
             (ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1), CURLE_SSL_CONNECT_ERROR),
        ]
        for name, certificate, key, versions, code in cases:
            with self.subTest(name):
                try:
                    side = ts.FaultServer(SIDE_PORT, certificate, key, objects=self.server.objects,
                                          tls_versions=versions).start()
                except ssl.SSLError as error:  # the local OpenSSL refuses the version
                    self.skipTest("%s: %s" % (name, error))
                try:
                    answer = probe("GET", url(ts.VERSION_PATH, port=SIDE_PORT), *PROFILE_HEADERS)
                finally:
                    side.stop()
                self.assertEqual(answer.get("error_code"), code, answer)
                self.assertEqual(side.requests, [])
                if name != "other host":  # refused by the client after the handshake
                    self.assertTrue(side.handshake_failures)

    def test_a_server_that_accepts_nothing_fails_after_one_connect_time_out(self):
        # A listener whose queue is full drops every further connection
        # attempt unanswered. Phases of 2 s: the connection phase must end
        # after its own 2 s, not after the resolve and connect budgets added.
        with ts.Blackhole(SIDE_PORT):
            start = time.monotonic()
            answer = probe("GET", url(ts.VERSION_PATH, port=SIDE_PORT), *PROFILE_HEADERS, timeouts=2000)
            elapsed = time.monotonic() - start
        self.assertEqual(answer.get("error_code"), CURLE_OPERATION_TIMEDOUT, answer)
        self.assertIn("connection", answer.get("error"))
        self.assertGreaterEqual(elapsed, 2.0)
        self.assertLess(elapsed, 3.5)

    def test_each_connection_phase_has_its_own_budget(self):
        # The TCP connection takes about a second: the listener's queue is
        # full when the first SYN comes, and is emptied half a second later,
        # so the kernel's retransmission a second after the first gets in.
        # Then nothing answers the TLS handshake. With phases of 2 s the
        # handshake's budget starts when the connection is made: the request
        # fails some 3 s after its start, in the handshake; one budget for
        # the whole connection would end it after 2 s, the phases' sum after 6.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((ts.LOOPBACK, SIDE_PORT))
        listener.listen(0)
        fillers = []
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex((ts.LOOPBACK, SIDE_PORT))
            fillers.append(filler)
        time.sleep(0.2)
        done = threading.Event()
        held = []

        def empty_the_queue_and_say_nothing():
            time.sleep(0.5)
            for filler in fillers:
                filler.close()
            listener.settimeout(0.1)
            while not done.is_set():
                try:
                    held.append(listener.accept()[0])
                except socket.timeout:
                    pass

        opener = threading.Thread(target=empty_the_queue_and_say_nothing)
        opener.start()
        try:
            start = time.monotonic()
            answer = probe("GET", url(ts.VERSION_PATH, port=SIDE_PORT), *PROFILE_HEADERS,
                           timeouts=2000)
            elapsed = time.monotonic() - start
        finally:
            done.set()
            opener.join()
            for sock in held + [listener]:
                sock.close()
        self.assertEqual(answer.get("error_code"), CURLE_OPERATION_TIMEDOUT, answer)
        self.assertIn("TLS handshake", answer.get("error"))
        self.assertTrue(held, "the connection was never made")
        self.assertGreaterEqual(elapsed, 2.7)
        self.assertLess(elapsed, 4.5)

    def test_the_progress_floor_runs_on_the_clients_monotonic_clock(self):
        # The body comes at 50 bytes a second: by any clock of the machine it
        # arrives whole within a second. The clock the client was given moves
        # 31 s at each reading (the phases' budgets are out of its reach), so
        # by that clock the floor fails between two bytes; frozen, it holds.
        for step, fails in ((31_000, True), (0, False)):
            with self.subTest(clock_step=step):
                self.server.plan(ts.VERSION_PATH, ts.trickle(50))
                answer = probe("GET", url(ts.VERSION_PATH), *PROFILE_HEADERS, timeouts=10**7, clock_step=step)
                if fails:
                    self.assertEqual(answer.get("error_code"), CURLE_OPERATION_TIMEDOUT, answer)
                    self.assertIn("fewer than 1024 bytes in 30000 ms", answer.get("error"))
                else:
                    self.assertEqual(answer.get("status"), 200, answer)

    def test_a_stalled_answer_fails_after_the_receive_time_out(self):
        self.server.plan(ts.VERSION_PATH, ts.stall(45, then=ts.serve()))
        answer = probe("GET", url(ts.VERSION_PATH), *PROFILE_HEADERS)
        self.assertEqual(answer.get("error_code"), CURLE_OPERATION_TIMEDOUT, answer)


if __name__ == "__main__":
    unittest.main()
