"""HTTPS test servers on loopback for the end-to-end tests of the updater.

Everything here is made at test time and removed afterwards:

* ``TestCA``: a certificate authority and the certificates it issues
  (``openssl`` command line). Keys live in a temporary directory only.
* ``PrivateTrust``: trusts a CA certificate for the length of a ``with``
  block in this process and the programs it starts only (a private mount
  namespace with its own copy of the system CA bundle). Needs root.
* ``NginxServer``: nginx as the real static object store, in the foreground
  from a temporary prefix, TLS 1.2 only (or TLS 1.3 only), with an access log
  that the tests read back as dictionaries.
* ``FaultServer``: an HTTPS server of ours that logs every request (method,
  path, query, headers in order, TLS version, connection) and answers each
  request as a test scripts it: correctly, with a status, a short 206, a 200
  that ignores Range, a dropped connection, a stall, a cut body, a body far
  longer than asked, a 206 from the wrong offset, a package replaced between
  requests, a trickle.

Typical use::

    with tempfile.TemporaryDirectory() as work:
        ca = TestCA(work)
        cert, key = ca.issue("server", ["localhost", "127.0.0.1"])
        with PrivateTrust(ca.certificate):
            root = publish_release(os.path.join(work, "www"), b"2.0", package)
            with NginxServer(os.path.join(work, "nginx"), 47443, root, cert, key) as nginx:
                ...  # run the updater
                nginx.access_log()

Only the Python standard library is used.
"""

import collections
import ctypes
import dataclasses
import io
import json
import os
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import uuid
import zipfile

UPDATE_PATH = "/tuvel-setup/update"
VERSION_PATH = UPDATE_PATH + "/ver.info"
PACKAGE_PATH = UPDATE_PATH + "/update.zip"

LOOPBACK = "127.0.0.1"
# The CA bundle that libcurl reads on Debian (its built-in CA path).
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class ServerError(RuntimeError):
    """A test server could not be set up or started."""


# --------------------------------------------------------------------------
# Certificates


class TestCA:
    """A certificate authority made on the spot in ``directory``.

    ``certificate`` is the path of its PEM certificate, the file to trust.
    ``issue`` makes server certificates signed by it. The private keys stay in
    ``directory``; remove the directory to destroy them.
    """

    __test__ = False  # not a unittest case, whatever collects it

    def __init__(self, directory, name="tuvelu test CA"):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.key = os.path.join(directory, "ca.key")
        self.certificate = os.path.join(directory, "ca.crt")
        subject = "/CN=%s %s" % (name, uuid.uuid4().hex[:8])
        _openssl("req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-keyout", self.key, "-out", self.certificate,
                 "-days", "1", "-subj", subject,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, stem, names):
        """Issues a server certificate for ``names`` (host names and IP
        addresses). Returns ``(certificate_path, key_path)``."""
        key = os.path.join(self.directory, stem + ".key")
        request = os.path.join(self.directory, stem + ".csr")
        certificate = os.path.join(self.directory, stem + ".crt")
        extensions = os.path.join(self.directory, stem + ".ext")
        alt_names = ",".join(
            ("IP:" if re.fullmatch(r"[0-9.]+|[0-9a-fA-F:]+:[0-9a-fA-F:]*", n) else "DNS:") + n
            for n in names)
        with open(extensions, "w") as out:
            out.write("basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=%s\n" % alt_names)
        _openssl("req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-keyout", key, "-out", request,
                 "-subj", "/CN=%s" % names[0])
        _openssl("x509", "-req", "-in", request, "-CA", self.certificate, "-CAkey", self.key,
                 "-CAcreateserial", "-out", certificate, "-days", "1", "-extfile", extensions)
        return certificate, key


def stop_process(process):
    """Ends a server process we started (its workers go with it) and waits."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise ServerError("openssl %s failed: %s" % (args[0], result.stderr.strip()))


class PrivateTrust:
    """Trusts a CA certificate for this process and the programs it starts
    from now on, and for nobody else.

    The process moves into a mount namespace of its own (from the thread that
    enters; start programs from that thread) and bind-mounts, over the
    system's CA bundle that libcurl reads, a copy of that bundle with the
    certificate added. Nothing on disk outside a temporary directory changes:
    other processes on the machine keep the system bundle, and a test that is
    killed leaves nothing trusted behind. On exit the bundle is unmounted.
    Needs root (CAP_SYS_ADMIN).
    """

    def __init__(self, ca_certificate, bundle=SYSTEM_CA_BUNDLE):
        self.source = ca_certificate
        self.bundle = bundle
        self._directory = None
        self._mounted = False

    def __enter__(self):
        if os.geteuid() != 0:
            raise ServerError("trusting a test CA in a private mount namespace needs root")
        _enter_private_mount_namespace()
        self._directory = tempfile.mkdtemp(prefix="tuvelu-trust-")
        try:
            copy = os.path.join(self._directory, "ca-certificates.crt")
            with open(self.bundle, "rb") as system, open(self.source, "rb") as ca, \
                    open(copy, "wb") as out:
                out.write(system.read().rstrip(b"\n") + b"\n" + ca.read())
            os.chmod(copy, 0o644)
            _mount(copy, self.bundle, None, _MS_BIND)
            self._mounted = True
        except BaseException:
            self._remove()
            raise
        return self

    def __exit__(self, *exc):
        self._remove()
        return False

    def _remove(self):
        if self._mounted:
            _umount(self.bundle)
            self._mounted = False
        if self._directory is not None:
            shutil.rmtree(self._directory, ignore_errors=True)
            self._directory = None


_CLONE_NEWNS = 0x00020000
_MS_BIND, _MS_REC, _MS_PRIVATE = 0x1000, 0x4000, 0x40000
_libc = None


def _c_library():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
        _libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]
        _libc.umount.argtypes = [ctypes.c_char_p]
        _libc.unshare.argtypes = [ctypes.c_int]
    return _libc


def _check(result, what):
    if result != 0:
        number = ctypes.get_errno()
        raise ServerError("%s failed: %s" % (what, os.strerror(number)))


def _enter_private_mount_namespace():
    """A mount namespace of this thread's own whose mounts reach no other
    namespace (the host's mounts are usually shared: a bind mount would
    otherwise show up there too). Entering twice is harmless."""
    libc = _c_library()
    _check(libc.unshare(_CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    _check(libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None), "making / private")


def _mount(source, target, kind, flags):
    _check(_c_library().mount(os.fsencode(source), os.fsencode(target),
                              kind and kind.encode(), flags, None),
           "mounting %s on %s" % (source, target))


def _umount(target):
    _check(_c_library().umount(os.fsencode(target)), "unmounting %s" % target)


# --------------------------------------------------------------------------
# Release content


def make_package(entries):
    """A ZIP package (bytes) with ``entries``, a mapping of entry name to
    bytes, deflated, in the mapping's order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


SIGNATURE_PREFIX = b"tuvelu-signature/1 ecdsa-p256-sha256 "
SIGNATURE_COMMENT_SIZE = 181


def signed_bytes(package):
    """The bytes of a package without a comment that a signature covers: the
    archive with its end record's comment length set to the signature
    comment's."""
    if package[-22:-18] != b"PK\x05\x06" or package[-2:] != b"\0\0":
        raise ValueError("not an archive that ends in an end record without a comment")
    return package[:-2] + SIGNATURE_COMMENT_SIZE.to_bytes(2, "little")


def sign_package(package, private_key):
    """``package`` (bytes, without a comment) signed with ``private_key`` (a
    PEM file) by `openssl dgst -sha256 -sign`."""
    data = signed_bytes(package)
    with tempfile.TemporaryDirectory(prefix="tuvelu-sign-") as directory:
        unsigned = os.path.join(directory, "signed-bytes")
        signature = os.path.join(directory, "signature.der")
        with open(unsigned, "wb") as out:
            out.write(data)
        _openssl("dgst", "-sha256", "-sign", private_key, "-out", signature, unsigned)
        with open(signature, "rb") as source:
            der = source.read()
    return data + SIGNATURE_PREFIX + der.hex().encode().ljust(144, b" ")


def publish_release(root, version, package):
    """Writes the two update objects under ``root`` (a document root):
    ver.info with ``version`` (bytes, used exactly) and update.zip with
    ``package`` (bytes). Returns ``root``."""
    directory = os.path.join(root, UPDATE_PATH.lstrip("/"))
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "ver.info"), "wb") as out:
        out.write(version)
    with open(os.path.join(directory, "update.zip"), "wb") as out:
        out.write(package)
    return root


# --------------------------------------------------------------------------
# nginx


def wait_for_port(port, process=None, timeout=15, host=LOOPBACK):
    """Waits until something accepts TCP connections on the port; raises
    ServerError if ``process`` ends first or the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise ServerError("the server ended with status %s" % process.returncode)
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise ServerError("nothing listens on port %d" % port)


class Blackhole:
    """A listener on 127.0.0.1:``port`` that accepts nothing: its queue is
    filled and never taken, so that the kernel drops every further connection
    attempt unanswered, as a host behind a dropping firewall does. Use as a
    context manager."""

    def __init__(self, port):
        self.port = port
        self.sockets = []

    def __enter__(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((LOOPBACK, self.port))
        listener.listen(0)
        self.sockets.append(listener)
        # The queue of a backlog of 0 holds one connection; the ones after it
        # stay half-open.
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex((LOOPBACK, self.port))
            self.sockets.append(filler)
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        for sock in reversed(self.sockets):
            sock.close()
        self.sockets = []


_NGINX_LOG_FORMAT = (
    '{"method":"$request_method","uri":"$uri","query":"$args",'
    '"range":"$http_range","connection":"$http_connection",'
    '"user_agent":"$http_user_agent","protocol":"$server_protocol",'
    '"tls":"$ssl_protocol","status":"$status","connection_id":"$connection",'
    '"connection_requests":"$connection_requests","bytes":"$body_bytes_sent",'
    '"bytes_sent":"$bytes_sent",'
    '"session_reused":"$ssl_session_reused"}')


class NginxServer:
    """nginx serving the files under ``root`` over HTTPS on 127.0.0.1:``port``.

    ``prefix`` is a directory for its configuration, logs and pid file (made if
    missing). ``tls`` is the nginx ``ssl_protocols`` value: "TLSv1.2" for the
    release server, "TLSv1.3" for a server the updater must not reach.
    ``locations`` is further configuration for the server block (location
    blocks, for instance an object served with a header of its own), ``http``
    for the http block (for instance a ``limit_req_zone``). Use as a
    context manager, or call start() and stop(). access_log() returns one dict
    per request, in order, with the keys of _NGINX_LOG_FORMAT ("query" is the
    raw query, "range" and "connection" are the request headers, "tls" the
    negotiated protocol, "connection_id" nginx's connection serial number,
    "session_reused" "r" for a resumed TLS session and "." for a full
    handshake). The server keeps sessions in a cache shared by its workers,
    as object stores do; with ``resumption`` False it keeps none, in a cache
    or in a ticket, so that every handshake is a full one.
    """

    def __init__(self, prefix, port, root, certificate, key, tls="TLSv1.2", locations="",
                 http="", resumption=True):
        self.prefix = os.path.abspath(prefix)
        self.port = port
        self.root = os.path.abspath(root)
        self.certificate = os.path.abspath(certificate)
        self.key = os.path.abspath(key)
        self.tls = tls
        self.locations = locations
        self.http = http
        self.resumption = resumption
        self.process = None
        self.access_log_path = os.path.join(self.prefix, "access.log")
        self.error_log_path = os.path.join(self.prefix, "error.log")

    def config_text(self):
        # Workers run as root only where the master does: the document root
        # and keys are in private temporary directories.
        user = "user root;\n" if os.geteuid() == 0 else ""
        temp = os.path.join(self.prefix, "temp")
        return (
            "%(user)sworker_processes 1;\n"
            "pid %(prefix)s/nginx.pid;\n"
            "error_log %(error_log)s info;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  log_format tuvelu escape=json '%(log_format)s';\n"
            "  access_log %(access_log)s tuvelu;\n"
            "  client_body_temp_path %(temp)s/body;\n"
            "  proxy_temp_path %(temp)s/proxy;\n"
            "  fastcgi_temp_path %(temp)s/fastcgi;\n"
            "  uwsgi_temp_path %(temp)s/uwsgi;\n"
            "  scgi_temp_path %(temp)s/scgi;\n"
            "  types { text/plain info; application/zip zip; }\n"
            "  default_type application/octet-stream;\n"
            "%(http)s"
            "  server {\n"
            "    listen %(host)s:%(port)d ssl;\n"
            "    server_name localhost;\n"
            "    ssl_certificate %(certificate)s;\n"
            "    ssl_certificate_key %(key)s;\n"
            "    ssl_protocols %(tls)s;\n"
            "%(sessions)s"
            "    root %(root)s;\n"
            "%(locations)s"
            "  }\n"
            "}\n") % dict(user=user, prefix=self.prefix, error_log=self.error_log_path,
                          log_format=_NGINX_LOG_FORMAT, access_log=self.access_log_path,
                          temp=temp, host=LOOPBACK, port=self.port,
                          certificate=self.certificate, key=self.key, tls=self.tls,
                          root=self.root, locations=self.locations, http=self.http,
                          sessions=("    ssl_session_cache shared:tuvelu:1m;\n" if self.resumption else
                                    "    ssl_session_cache off;\n    ssl_session_tickets off;\n"))

    def start(self):
        os.makedirs(os.path.join(self.prefix, "temp"), exist_ok=True)
        config = os.path.join(self.prefix, "nginx.conf")
        with open(config, "w") as out:
            out.write(self.config_text())
        open(self.access_log_path, "w").close()
        self.process = subprocess.Popen(
            ["nginx", "-p", self.prefix, "-c", config, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for_port(self.port, self.process)
        except ServerError as error:
            self.stop()
            raise ServerError("nginx did not start: %s\n%s" % (error, self._error_text()))
        return self

    def stop(self):
        """Stops nginx (its master, which takes its worker along) and waits."""
        if self.process is None:
            return
        stop_process(self.process)
        if self.process.stderr:
            self.process.stderr.close()
        self.process = None

    def _error_text(self):
        try:
            with open(self.error_log_path) as log:
                return log.read()[-4000:]
        except OSError:
            return ""

    def access_log(self):
        """The requests served so far, oldest first."""
        entries = []
        with open(self.access_log_path, encoding="utf-8") as log:
            for line in log:
                if line.strip():
                    entries.append(json.loads(line))
        return entries

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


# --------------------------------------------------------------------------
# The fault-injecting server


@dataclasses.dataclass
class Action:
    """How the fault server answers one request. Build with the functions
    below rather than by hand."""
    kind: str
    status: int = 0
    count: int = 0
    seconds: float = 0.0
    then: "Action" = None
    body: bytes = b""
    rate: float = 0.0


def serve():
    """Answer as a static object store does: 200, or 206 for a Range (HEAD
    included), 404 for an unknown path."""
    return Action("serve")


def status(code, body=b""):
    """Answer with this status and body."""
    return Action("status", status=code, body=body)


def ignore_range():
    """Answer 200 with the whole object whatever the Range header says (HEAD:
    200 with the whole Content-Length)."""
    return Action("ignore_range")


def short(count):
    """Answer 206 with only the first ``count`` bytes of the asked range, and a
    Content-Range that says so."""
    return Action("short", count=count)


def drop():
    """Close the connection without answering."""
    return Action("drop")


def cut(count):
    """Send the right headers, then only ``count`` bytes of the body, then
    close the connection."""
    return Action("cut", count=count)


def stall(seconds, then=None):
    """Wait ``seconds`` before answering, then answer with ``then`` (default:
    drop the connection)."""
    return Action("stall", seconds=seconds, then=then or drop())


def flood(code, count):
    """Answer with status ``code`` and a body of ``count`` bytes (Content-Length
    says so, no Content-Range): the asked bytes first (for a 206, from the
    range's start), then filler. Sent as the client reads it, never held."""
    return Action("flood", status=code, count=count)


def to_end():
    """Answer a range with everything from its start to the end of the object,
    and a Content-Range that says so."""
    return Action("to_end")


def wrong_offset(shift):
    """Answer 206 with the asked number of bytes from ``shift`` bytes further
    on, and a Content-Range that says so."""
    return Action("wrong_offset", count=shift)


def replace_object(data):
    """Replace the object with ``data`` (bytes), then serve it correctly: a
    package published anew between two requests."""
    return Action("replace_object", body=data)


def trickle(rate):
    """Send the right headers, then the body at ``rate`` bytes a second (one
    byte at a time) until the client goes away. ``Request.ended`` records when
    it did."""
    return Action("trickle", rate=rate)


def redirect(location, code=302):
    """Answer with a redirect to ``location``."""
    return Action("redirect", status=code, body=location.encode())


@dataclasses.dataclass
class Request:
    """One request as the fault server saw it."""
    method: str
    target: str            # path and query as sent
    path: str
    query: str             # raw, not decoded
    headers: list          # [(name, value)] in the order sent
    tls_version: str       # e.g. "TLSv1.2"
    connection_id: int     # serial number of the connection, from 1
    index_on_connection: int  # 0 for the first request on its connection
    action: str            # what the server did
    arrived: float = 0.0   # time.monotonic() when the request was read
    ended: float = 0.0     # when the answer was sent or the client went away
    body_sent: int = 0     # body bytes the client took (as far as the server can tell)

    def header(self, name):
        """The value of the first header of that name (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def reused_connection(self):
        return self.index_on_connection > 0


class FaultServer:
    """An HTTPS server on 127.0.0.1:``port`` whose every answer a test can
    script.

    ``objects`` maps paths to bytes (set more with put()). plan(path, *actions)
    queues actions for the next requests to that path; a request with no
    queued action is served correctly. ``requests`` lists every request in
    arrival order; ``handshake_failures`` lists the reasons of failed TLS
    handshakes (a client that refuses the certificate or the protocol).
    ``tls_versions`` is (minimum, maximum) as ssl.TLSVersion values.
    """

    def __init__(self, port, certificate, key, objects=None,
                 tls_versions=(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)):
        self.port = port
        self.objects = dict(objects or {})
        self.requests = []
        self.handshake_failures = []
        self._plans = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.minimum_version, self._context.maximum_version = tls_versions
        self._context.load_cert_chain(certificate, key)
        self._connections = 0
        # A rate limit: with a number, a request that arrives while that many
        # are being answered gets 429 instead of its planned action.
        self.most_side_by_side = None
        self._answering = 0
        self._server = None
        self._thread = None

    # -- scripting

    def put(self, path, data):
        with self._lock:
            self.objects[path] = data

    def plan(self, path, *actions, range_value=None):
        """Queue ``actions`` for the next requests to ``path``, one each; with
        ``range_value``, for the next requests to it with that Range header
        only, which go before the path's own queue (for requests that arrive
        side by side in no set order)."""
        with self._lock:
            self._plans[path if range_value is None else (path, range_value)].extend(actions)

    def requests_for(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    # -- life cycle

    def start(self):
        server = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                server._handle_connection(self.request)

        class Listener(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True

        self._server = Listener((LOOPBACK, self.port), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- serving

    def _handle_connection(self, raw):
        with self._lock:
            self._connections += 1
            connection_id = self._connections
        raw.settimeout(30)
        try:
            conn = self._context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            with self._lock:
                self.handshake_failures.append(str(error))
            return
        try:
            index = 0
            while not self._stopping.is_set():
                head = _read_head(conn)
                if head is None:
                    return
                request = _parse_head(head, conn.version(), connection_id, index)
                index += 1
                with self._lock:
                    plan = self._plans.get((request.path, request.header("Range")))
                    if not plan:
                        plan = self._plans.get(request.path)
                    action = plan.popleft() if plan else serve()
                    data = self.objects.get(request.path)
                    self._answering += 1
                    if self.most_side_by_side is not None and self._answering > self.most_side_by_side:
                        action = status(429, b"too many requests at once")
                try:
                    keep = self._answer(conn, request, action, data)
                finally:
                    request.ended = time.monotonic()
                    with self._lock:
                        self._answering -= 1
                if not keep or (request.header("Connection") or "").lower() == "close":
                    return
        except (ssl.SSLError, OSError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _record(self, request, action):
        request.action = action.kind
        request.arrived = time.monotonic()
        with self._lock:
            self.requests.append(request)

    def _answer(self, conn, request, action, data):
        """Carries out one action; returns False when the connection must
        close."""
        if action.kind == "stall":
            self._record(request, action)
            if self._stopping.wait(action.seconds):
                return False
            action = action.then
        else:
            self._record(request, action)
        if action.kind == "drop":
            return False
        if action.kind == "status":
            _send(conn, request, action.status, [], action.body)
            return True
        if action.kind == "redirect":
            _send(conn, request, action.status, [("Location", action.body.decode())], b"")
            return True
        if action.kind == "replace_object":
            with self._lock:
                self.objects[request.path] = data = action.body
        if data is None:
            _send(conn, request, 404, [], b"not found\n")
            return True
        span = None if action.kind == "ignore_range" else _requested_span(request.header("Range"), len(data))
        if span == "unsatisfiable":
            _send(conn, request, 416, [("Content-Range", "bytes */%d" % len(data))], b"")
            return True
        if action.kind == "flood":
            start = span[0] if span and action.status == 206 else 0
            _send(conn, request, action.status, [], _FloodBody(data[start:], action.count))
            return False
        if span is None:
            code, headers, body = 200, [], data
        else:
            start, end = span
            if action.kind == "short":
                end = min(end, start + action.count - 1)
            elif action.kind == "to_end":
                end = len(data) - 1
            elif action.kind == "wrong_offset":
                start, end = start + action.count, min(end + action.count, len(data) - 1)
            code, headers = 206, [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))]
            body = data[start:end + 1]
        if action.kind == "cut":
            _send(conn, request, code, headers, body, body_limit=action.count)
            return False
        if action.kind == "trickle":
            _send(conn, request, code, headers, body, body_limit=0)
            for index in range(len(body)):
                if self._stopping.wait(1.0 / action.rate):
                    return False
                conn.sendall(body[index:index + 1])
                request.body_sent += 1
            return False
        _send(conn, request, code, headers, body)
        return True


class _FloodBody:
    """``count`` bytes: ``head`` first, then filler, made 64 KiB at a time."""

    def __init__(self, head, count):
        self.head, self.count = head[:count], count

    def __len__(self):
        return self.count

    def chunks(self):
        yield self.head
        filler = b"\xa5" * 65536
        left = self.count - len(self.head)
        while left > 0:
            yield filler[:left]
            left -= len(filler)


_REASONS = {200: "OK", 206: "Partial Content", 302: "Found", 301: "Moved Permanently",
            404: "Not Found", 416: "Range Not Satisfiable", 500: "Internal Server Error",
            503: "Service Unavailable"}


def _read_head(conn, limit=65536):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > limit:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def _parse_head(head, tls_version, connection_id, index):
    lines = head.split("\r\n")
    method, target, _version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value.strip()))
    path, _, query = target.partition("?")
    return Request(method, target, path, query, headers, tls_version, connection_id, index, "")


def _requested_span(range_header, size):
    """(start, end) for a single "bytes=S-E" or "bytes=S-" range, None without
    a usable Range header, "unsatisfiable" past the end."""
    if not range_header:
        return None
    match = re.fullmatch(r"bytes=(\d+)-(\d*)", range_header.strip())
    if not match:
        return None
    start = int(match.group(1))
    end = int(match.group(2)) if match.group(2) else size - 1
    if start >= size:
        return "unsatisfiable"
    return start, min(end, size - 1)


def _send(conn, request, code, headers, body, body_limit=None):
    lines = ["HTTP/1.1 %d %s" % (code, _REASONS.get(code, "Status"))]
    lines += ["%s: %s" % header for header in headers]
    lines += ["Content-Length: %d" % len(body), "Accept-Ranges: bytes",
              "Content-Type: application/octet-stream"]
    if (request.header("Connection") or "").lower() == "close":
        lines.append("Connection: close")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    if request.method == "HEAD":
        return
    if isinstance(body, _FloodBody):
        for chunk in body.chunks():
            conn.sendall(chunk)
            request.body_sent += len(chunk)
        return
    conn.sendall(body if body_limit is None else body[:body_limit])
    request.body_sent += len(body) if body_limit is None else min(len(body), body_limit)


# --------------------------------------------------------------------------
# Everything a suite needs at once


class TrustedCertificates:
    """A test CA trusted by this process and the programs it starts
    (PrivateTrust), with certificates for the servers, for the length of a
    ``with`` block (or start()/stop()).

    Attributes once started: ``directory`` (temporary, removed on stop),
    ``ca`` (TestCA), ``certificate``/``key`` for localhost and 127.0.0.1,
    ``untrusted_certificate``/``untrusted_key`` for localhost from a CA that is
    not trusted, ``wrong_host_certificate``/``wrong_host_key`` from the trusted
    CA but for another host name only.
    """

    def __init__(self):
        self.directory = None
        self._trust = None

    def start(self):
        self.directory = tempfile.mkdtemp(prefix="tuvelu-certs-")
        try:
            self.ca = TestCA(os.path.join(self.directory, "trusted"))
            self.certificate, self.key = self.ca.issue("localhost", ["localhost", LOOPBACK])
            self.wrong_host_certificate, self.wrong_host_key = self.ca.issue(
                "other-host", ["updates.invalid"])
            untrusted = TestCA(os.path.join(self.directory, "untrusted"), name="untrusted test CA")
            self.untrusted_certificate, self.untrusted_key = untrusted.issue(
                "localhost", ["localhost", LOOPBACK])
            self._trust = PrivateTrust(self.ca.certificate).__enter__()
        except BaseException:
            shutil.rmtree(self.directory, ignore_errors=True)
            raise
        return self

    def stop(self):
        try:
            if self._trust is not None:
                self._trust.__exit__(None, None, None)
                self._trust = None
        finally:
            if self.directory:
                shutil.rmtree(self.directory, ignore_errors=True)
                self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
