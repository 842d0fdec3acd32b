"""More real web servers on loopback, beside nginx (testservers.py), for the
tests that hold the release check and the updater to what publishers
actually run.

Each server serves the files under a document root over HTTPS on
127.0.0.1:``port``, TLS 1.2 only, with a certificate from the test CA
(testservers.TestCA). Each runs in the foreground from a temporary prefix
that holds its configuration, logs and pid file; nothing under /etc is
written or read as configuration, and no service of the machine is started.

* ``ApacheServer`` (apache2, event MPM, mod_ssl),
* ``CaddyServer`` (caddy, file_server, its admin endpoint off),
* ``H2oServer`` (h2o, file.dir),
* ``LighttpdServer`` (lighttpd with mod_openssl),

and nginx set up as publishers get it wrong or right:

* ``nginx_content_encoding_label``: ``add_header Content-Encoding gzip`` on
  objects whose bytes are plain;
* ``publish_gzip_encoded``: objects stored gzip-compressed and served with
  ``Content-Encoding: gzip``, as a store that compresses on upload does
  (ranges are then ranges of the compressed bytes);
* ``nginx_rate_limit``: a ``limit_req`` per-client rate limit that answers
  503 to requests over it.

``SERVERS`` maps a short name to each server class, and ``available(name)``
tells whether that server's program is installed. Every class takes
``(prefix, port, root, certificate, key)`` and is used as a context manager
(or start() and stop()), like testservers.NginxServer.

Only the Python standard library is used.
"""

import gzip
import os
import shutil
import stat
import subprocess

import testservers as ts

LOOPBACK = ts.LOOPBACK


class StaticServer:
    """A web server program serving ``root`` over HTTPS (TLS 1.2 only) on
    127.0.0.1:``port``, in the foreground, configured from files in
    ``prefix`` (made if missing). Subclasses give the program, its
    configuration and its command line."""

    name = ""
    program = ""

    def __init__(self, prefix, port, root, certificate, key):
        self.prefix = os.path.abspath(prefix)
        self.port = port
        self.root = os.path.abspath(root)
        self.certificate = os.path.abspath(certificate)
        self.key = os.path.abspath(key)
        self.process = None
        self.error_log_path = os.path.join(self.prefix, "error.log")
        self.access_log_path = os.path.join(self.prefix, "access.log")
        self.output_path = os.path.join(self.prefix, "output.log")
        self._opened = []  # (directory, mode) made traversable for the server's workers

    # -- for subclasses

    def config(self):
        """Writes the configuration into the prefix; returns the command
        line."""
        raise NotImplementedError

    def environment(self):
        return None

    workers_drop_root = False  # its workers run as nobody when started as root

    # -- life cycle

    def start(self):
        os.makedirs(self.prefix, exist_ok=True)
        command = self.config()
        if self.workers_drop_root and os.geteuid() == 0:
            self._open_root_to_workers()
        output = open(self.output_path, "wb")
        try:
            self.process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                env=self.environment(), cwd=self.prefix)
        finally:
            output.close()
        try:
            ts.wait_for_port(self.port, self.process)
        except ts.ServerError as error:
            self.stop()
            raise ts.ServerError("%s did not start: %s\n%s" % (self.name, error, self.logs()))
        return self

    def stop(self):
        """Stops the server (its main process, which takes its workers along)
        and waits for it."""
        if self.process is not None:
            ts.stop_process(self.process)
            self.process = None
        for directory, mode in reversed(self._opened):
            try:
                os.chmod(directory, mode)
            except OSError:
                pass
        self._opened = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def logs(self):
        """The end of the server's error log and console output, for
        messages."""
        text = ""
        for path in (self.error_log_path, self.output_path):
            try:
                with open(path, errors="replace") as log:
                    text += log.read()[-3000:]
            except OSError:
                pass
        return text

    def _open_root_to_workers(self):
        """Workers that run as nobody must reach the document root: the
        private temporary directories above it get search permission for
        others (not read: nothing can be listed) until stop()."""
        directory = self.root
        while True:
            mode = stat.S_IMODE(os.stat(directory).st_mode)
            if not mode & stat.S_IXOTH:
                os.chmod(directory, mode | stat.S_IXOTH)
                self._opened.append((directory, mode))
            parent = os.path.dirname(directory)
            if parent == directory:
                break
            directory = parent
        for base, directories, files in os.walk(self.root):
            for name in directories:
                path = os.path.join(base, name)
                os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) | 0o005)
            for name in files:
                path = os.path.join(base, name)
                os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) | 0o004)

    def _write(self, name, text):
        path = os.path.join(self.prefix, name)
        with open(path, "w") as out:
            out.write(text)
        return path


_MIME_TYPES = "text/plain info\napplication/zip zip\n"


class ApacheServer(StaticServer):
    """Apache httpd 2.4 (Debian's apache2): event MPM, mod_ssl with
    ``SSLProtocol -all +TLSv1.2``. Started as root, its workers run as
    nobody (it refuses to serve as root)."""

    name = "apache"
    program = "apache2"
    workers_drop_root = True
    MODULES = "/usr/lib/apache2/modules"

    def config(self):
        self._write("mime.types", _MIME_TYPES)
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        modules = "".join("LoadModule %s_module %s/mod_%s.so\n" % (m, self.MODULES, m)
                          for m in ("mpm_event", "authz_core", "mime", "ssl"))
        path = self._write("apache2.conf", (
            "ServerRoot %(prefix)s\n"
            "DefaultRuntimeDir %(prefix)s\n"
            "PidFile %(prefix)s/apache2.pid\n"
            "ErrorLog %(error_log)s\n"
            "LogLevel warn\n"
            "%(modules)s"
            "%(user)s"
            "TypesConfig %(prefix)s/mime.types\n"
            "LogFormat \"%%h \\\"%%r\\\" %%>s %%b \\\"%%{Range}i\\\" %%{SSL_PROTOCOL}x\" tuvelu\n"
            "CustomLog %(access_log)s tuvelu\n"
            "Listen %(host)s:%(port)d\n"
            "ServerName localhost\n"
            "SSLSessionCache none\n"
            "<Directory />\n"
            "  AllowOverride None\n"
            "  Require all denied\n"
            "</Directory>\n"
            "<VirtualHost %(host)s:%(port)d>\n"
            "  ServerName localhost\n"
            "  DocumentRoot %(root)s\n"
            "  SSLEngine on\n"
            "  SSLProtocol -all +TLSv1.2\n"
            "  SSLCertificateFile %(certificate)s\n"
            "  SSLCertificateKeyFile %(key)s\n"
            "  <Directory %(root)s>\n"
            "    Require all granted\n"
            "  </Directory>\n"
            "</VirtualHost>\n") % dict(
                prefix=self.prefix, error_log=self.error_log_path, modules=modules, user=user,
                access_log=self.access_log_path, host=LOOPBACK, port=self.port, root=self.root,
                certificate=self.certificate, key=self.key))
        return ["apache2", "-d", self.prefix, "-f", path, "-DFOREGROUND"]

    def environment(self):
        # Debian's apache2 reads APACHE_* from /etc/apache2/envvars only when
        # started by apache2ctl; our configuration names none of them.
        return {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "LANG": "C"}


class CaddyServer(StaticServer):
    """Caddy 2 (Debian's caddy): file_server with the given certificate,
    ``protocols tls1.2 tls1.2``, no admin endpoint, no automatic HTTPS (no
    certificates fetched or made, nothing trusted, no listener on port 80);
    its data and configuration directories are in the prefix."""

    name = "caddy"
    program = "caddy"

    def config(self):
        path = self._write("Caddyfile", (
            "{\n"
            "  admin off\n"
            "  auto_https off\n"
            "  storage file_system %(prefix)s/data\n"
            "}\n"
            "https://localhost:%(port)d, https://%(host)s:%(port)d {\n"
            "  bind %(host)s\n"
            "  tls %(certificate)s %(key)s {\n"
            "    protocols tls1.2 tls1.2\n"
            "  }\n"
            "  root * %(root)s\n"
            "  file_server\n"
            "  log {\n"
            "    output file %(access_log)s\n"
            "  }\n"
            "}\n") % dict(prefix=self.prefix, port=self.port, host=LOOPBACK, root=self.root,
                          certificate=self.certificate, key=self.key,
                          access_log=self.access_log_path))
        return ["caddy", "run", "--config", path, "--adapter", "caddyfile"]

    def environment(self):
        environment = dict(os.environ)
        environment.update(HOME=self.prefix, XDG_DATA_HOME=os.path.join(self.prefix, "data"),
                           XDG_CONFIG_HOME=os.path.join(self.prefix, "config"))
        return environment


class H2oServer(StaticServer):
    """h2o 2.2 (Debian's h2o): file.dir, TLS 1.2 only. h2o 2.2 takes
    ``minimum-version`` but not a maximum that OpenSSL 3 obeys (it still
    negotiates TLS 1.3 with ``maximum-version: TLSv1.2``), so the maximum is
    set as OpenSSL's own default for this process, through an OPENSSL_CONF
    file in the prefix. Started as root it runs as root (``user: root``), so
    that it reads the private temporary document root."""

    name = "h2o"
    program = "h2o"

    def config(self):
        user = "user: root\n" if os.geteuid() == 0 else ""
        path = self._write("h2o.conf", (
            "%(user)s"
            "pid-file: %(prefix)s/h2o.pid\n"
            "error-log: %(error_log)s\n"
            "access-log: %(access_log)s\n"
            "file.mime.addtypes:\n"
            "  text/plain: .info\n"
            "  application/zip: .zip\n"
            "hosts:\n"
            "  \"localhost:%(port)d\":\n"
            "    listen:\n"
            "      host: %(host)s\n"
            "      port: %(port)d\n"
            "      ssl:\n"
            "        certificate-file: %(certificate)s\n"
            "        key-file: %(key)s\n"
            "        minimum-version: TLSv1.2\n"
            "    paths:\n"
            "      \"/\":\n"
            "        file.dir: %(root)s\n") % dict(
                user=user, prefix=self.prefix, error_log=self.error_log_path,
                access_log=self.access_log_path, port=self.port, host=LOOPBACK,
                certificate=self.certificate, key=self.key, root=self.root))
        self._write("openssl.cnf", (
            "openssl_conf = tuvelu_openssl\n"
            "[tuvelu_openssl]\n"
            "ssl_conf = tuvelu_ssl\n"
            "[tuvelu_ssl]\n"
            "system_default = tuvelu_tls\n"
            "[tuvelu_tls]\n"
            "MinProtocol = TLSv1.2\n"
            "MaxProtocol = TLSv1.2\n"))
        return ["h2o", "-c", path]

    def environment(self):
        environment = dict(os.environ)
        environment["OPENSSL_CONF"] = os.path.join(self.prefix, "openssl.cnf")
        return environment


class LighttpdServer(StaticServer):
    """lighttpd 1.4 (Debian's lighttpd and lighttpd-mod-openssl): mod_openssl
    with ``MinProtocol`` and ``MaxProtocol`` TLSv1.2. Started as root it stays
    root (no ``server.username``), so that it reads the private temporary
    document root."""

    name = "lighttpd"
    program = "lighttpd"

    def config(self):
        path = self._write("lighttpd.conf", (
            "server.modules = (\"mod_openssl\", \"mod_accesslog\")\n"
            "server.document-root = \"%(root)s\"\n"
            "server.bind = \"%(host)s\"\n"
            "server.port = %(port)d\n"
            "server.pid-file = \"%(prefix)s/lighttpd.pid\"\n"
            "server.errorlog = \"%(error_log)s\"\n"
            "accesslog.filename = \"%(access_log)s\"\n"
            "mimetype.assign = (\".info\" => \"text/plain\", \".zip\" => \"application/zip\")\n"
            "ssl.engine = \"enable\"\n"
            "ssl.pemfile = \"%(certificate)s\"\n"
            "ssl.privkey = \"%(key)s\"\n"
            "ssl.openssl.ssl-conf-cmd = (\"MinProtocol\" => \"TLSv1.2\", "
            "\"MaxProtocol\" => \"TLSv1.2\")\n") % dict(
                root=self.root, host=LOOPBACK, port=self.port, prefix=self.prefix,
                error_log=self.error_log_path, access_log=self.access_log_path,
                certificate=self.certificate, key=self.key))
        return ["lighttpd", "-D", "-f", path]


SERVERS = {server.name: server
           for server in (ApacheServer, CaddyServer, H2oServer, LighttpdServer)}


def available(name):
    """True when the program of the server named ``name`` ("apache", "caddy",
    "h2o", "lighttpd", or "nginx") is installed."""
    program = "nginx" if name == "nginx" else SERVERS[name].program
    return shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is not None


# --------------------------------------------------------------------------
# nginx as publishers set it up


def _exact_locations(paths, directives):
    return "".join("    location = %s {\n%s    }\n" % (path, "".join(
        "      %s\n" % directive for directive in directives)) for path in paths)


def nginx_content_encoding_label(prefix, port, root, certificate, key, encoding="gzip",
                                 paths=(ts.PACKAGE_PATH, ts.VERSION_PATH)):
    """nginx that adds ``Content-Encoding: <encoding>`` to ``paths`` while
    serving their bytes as stored (plain): a label on bytes that are not
    encoded, as ``add_header`` or an object store's metadata puts there."""
    return ts.NginxServer(prefix, port, root, certificate, key, locations=_exact_locations(
        paths, ["add_header Content-Encoding %s;" % encoding]))


def publish_gzip_encoded(root, version, package,
                         paths=(ts.PACKAGE_PATH, ts.VERSION_PATH)):
    """Writes the two update objects under ``root`` as testservers.
    publish_release does, but those in ``paths`` gzip-compressed: the stored
    bytes are the gzip encoding of the release's bytes. Serve them with
    ``nginx_gzip_encoded``. Returns ``root``."""
    ts.publish_release(root, version, package)
    for path in paths:
        file = os.path.join(root, path.lstrip("/"))
        with open(file, "rb") as source:
            data = source.read()
        with open(file, "wb") as out:
            out.write(gzip.compress(data, mtime=0))
    return root


def nginx_gzip_encoded(prefix, port, root, certificate, key,
                       paths=(ts.PACKAGE_PATH, ts.VERSION_PATH)):
    """nginx serving objects that are stored gzip-compressed (see
    publish_gzip_encoded) with ``Content-Encoding: gzip``: really encoded
    bytes, whatever the client asked for; a range is a range of the
    compressed bytes, as static servers and object stores serve them."""
    return nginx_content_encoding_label(prefix, port, root, certificate, key, "gzip", paths)


def nginx_rate_limit(prefix, port, root, certificate, key, rate="1r/s", burst=0):
    """nginx with a per-client ``limit_req`` rate limit on every request
    (``rate``, ``burst``, nodelay): a request over the limit gets 503, as with
    nginx's default ``limit_req_status``. With the defaults a client that
    waits a second or more between requests is always served, and one that
    sends two at once gets 503 for the second."""
    burst_text = " burst=%d nodelay" % burst if burst else ""
    return ts.NginxServer(
        prefix, port, root, certificate, key,
        http="  limit_req_zone $binary_remote_addr zone=tuvelu_clients:1m rate=%s;\n" % rate,
        locations="    limit_req zone=tuvelu_clients%s;\n" % burst_text)
