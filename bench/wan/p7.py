"""P7: whole update runs on emulated wide-area links.

Two network namespaces of the benchmark's own, a client and a server, joined
by a point-to-point link that linkemu (linkemu.c, built here) emulates packet
by packet: a bottleneck rate, a one-way delay of half the round trip, a
drop-tail queue of one bandwidth-delay product and, on the lossy link, random
loss. nginx (TLS 1.2, a session cache, as an object store keeps one) serves
the package in the server namespace; every client runs in the client
namespace. On each link and for each package size, interleaved in one round:

  limit     one curl GET of the package over one connection: the link's limit
  protocol  one curl process sending the update protocol's requests (version
            file, size probe, the 512 KiB pieces), each on a connection of its
            own with "Connection: close", TLS sessions reused
  N=1, N=4  a whole update run of the real updater built with
            TUVELU_PARALLEL_PIECES 1 and 4

and the round trips one piece costs beyond the limit:
(run - limit) / pieces / RTT.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLIENT_NS, SERVER_NS = "tuvelu-wan-c", "tuvelu-wan-s"
CLIENT_IP, SERVER_IP = "10.77.0.1", "10.77.0.2"
PORT = 48643
SERVER_BASE = "https://%s:%d" % (SERVER_IP, PORT)
CHUNK = 524288
MIB = 1 << 20

# name, RTT ms, rate kbit/s, loss parts per million, package sizes in MiB
LINKS = [
    ("RTT 20 ms, 100 Mbit/s", 20, 100000, 0, (10, 100)),
    ("RTT 60 ms, 20 Mbit/s", 60, 20000, 0, (10, 100)),
    ("RTT 150 ms, 5 Mbit/s, 0.1 % loss", 150, 5000, 1000, (10,)),
]
GOALS = {"N=1": "≤ 1.0× protocol", "N=4": "≤ 1.3× limit"}


class WanError(RuntimeError):
    pass


def _run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise WanError("%s failed: %s" % (" ".join(argv), result.stderr.strip()))
    return result.stdout


def in_client(argv):
    return ["nsenter", "--net=/run/netns/" + CLIENT_NS, "--"] + argv


def build():
    """linkemu, and the updater pointed at the emulated server with 1 and with
    4 pieces in flight (build-bench-wan1, build-bench-wan4); returns the path
    of linkemu and {label: updater path}."""
    updaters = {}
    for pieces in (1, 4):
        directory = os.path.join(REPO, "build-bench-wan%d" % pieces)
        _run(["cmake", "-S", REPO, "-B", directory, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
              "-DTUVELU_TESTS=OFF", "-DTUVELU_WERROR=OFF",
              "-DTUVELU_UPDATE_SERVER_BASE=" + SERVER_BASE,
              "-DTUVELU_PARALLEL_PIECES=%d" % pieces])
        _run(["cmake", "--build", directory, "-j2", "--target", "tuvelu"])
        updaters["N=%d" % pieces] = os.path.join(directory, "platform", "posix", "tuvelu")
    linkemu = os.path.join(REPO, "build-bench-wan1", "linkemu")
    _run(["cc", "-O2", "-Wall", "-o", linkemu, os.path.join(HERE, "linkemu.c")])
    return linkemu, updaters


class Link:
    """The two namespaces and the emulated link between them."""

    def __init__(self, linkemu, rtt_ms, rate_kbit, loss_ppm):
        self.linkemu = linkemu
        self.rtt_ms, self.rate_kbit, self.loss_ppm = rtt_ms, rate_kbit, loss_ppm
        self.process = None

    def __enter__(self):
        for namespace in (CLIENT_NS, SERVER_NS):
            if os.path.exists("/run/netns/" + namespace):
                raise WanError("network namespace %s exists: another run, or a leftover "
                               "(ip netns del %s)" % (namespace, namespace))
        try:
            for namespace, device, here, there in ((CLIENT_NS, "tvc", CLIENT_IP, SERVER_IP),
                                                   (SERVER_NS, "tvs", SERVER_IP, CLIENT_IP)):
                _run(["ip", "netns", "add", namespace])
                _run(["ip", "-n", namespace, "link", "set", "lo", "up"])
                _run(["ip", "-n", namespace, "tuntap", "add", "dev", device, "mode", "tun"])
                _run(["ip", "-n", namespace, "addr", "add", here, "peer", there, "dev", device])
                _run(["ip", "-n", namespace, "link", "set", device, "up"])
            # A drop-tail queue of one bandwidth-delay product, at least 64 packets.
            queue = max(self.rate_kbit * 1000 // 8 * self.rtt_ms // 1000, 64 * 1500)
            self.process = subprocess.Popen(
                [self.linkemu, "/run/netns/" + CLIENT_NS, "tvc", "/run/netns/" + SERVER_NS, "tvs",
                 str(self.rtt_ms), str(self.rate_kbit), str(self.loss_ppm), str(queue)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if self.process.stdout.readline().strip() != b"ready":
                raise WanError("linkemu did not start: %s" % self.process.stderr.read().decode())
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.process is not None:
            self.process.terminate()
            self.process.wait()
            self.process = None
        for namespace in (CLIENT_NS, SERVER_NS):
            if os.path.exists("/run/netns/" + namespace):
                subprocess.run(["ip", "netns", "del", namespace], capture_output=True)


def start_nginx(nginx_class, prefix, root, certificate, key):
    """nginx in the server namespace, listening on the link's far end."""
    server = nginx_class(prefix, PORT, root, certificate, key)
    os.makedirs(os.path.join(server.prefix, "temp"), exist_ok=True)
    config = os.path.join(server.prefix, "nginx.conf")
    text = server.config_text().replace("listen 127.0.0.1:%d" % PORT, "listen %s:%d" % (SERVER_IP, PORT))
    with open(config, "w") as out:
        out.write(text)
    open(server.access_log_path, "w").close()
    server.process = subprocess.Popen(
        ["nsenter", "--net=/run/netns/" + SERVER_NS, "--", "nginx", "-p", server.prefix, "-c", config,
         "-g", "daemon off;"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while subprocess.run(in_client(["curl", "-s", "-k", "-o", "/dev/null", "--max-time", "2",
                                    "https://%s:%d/" % (SERVER_IP, PORT)])).returncode != 0:
        if time.monotonic() > deadline or server.process.poll() is not None:
            server.stop()
            raise WanError("nginx did not start in the server namespace")
        time.sleep(0.2)
    return server


def timed(argv, user=None, stdout=subprocess.DEVNULL):
    """Wall seconds of a process started in the client namespace."""
    prefix = ["nsenter", "--net=/run/netns/" + CLIENT_NS]
    if user is not None:
        prefix += ["--setuid", str(user.pw_uid), "--setgid", str(user.pw_gid)]
    start = time.perf_counter()
    result = subprocess.run(prefix + ["--"] + argv, stdout=stdout, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    took = time.perf_counter() - start
    if result.returncode != 0:
        raise WanError("%s ended with %d: %s" % (os.path.basename(argv[0]), result.returncode,
                                                 result.stderr.decode(errors="replace")[-500:]))
    return took


class Runs:
    def __init__(self, work, curl_profile, installed, offered, updaters, nginx):
        self.work = work
        self.curl_profile = [a for a in curl_profile if a != "--no-sessionid"]
        self.installed, self.offered = installed, offered
        self.updaters = updaters
        self.nginx = nginx
        self.user = pwd.getpwnam("nobody")

    def limit(self, package_path):
        url = SERVER_BASE + "/tuvel-setup/update/update.zip?avoidTheCaches=57600"
        target = os.path.join(self.work, "limit.zip")
        took = timed(["curl", *self.curl_profile, "-o", target, url])
        if os.path.getsize(target) != os.path.getsize(package_path):
            raise WanError("the single GET fetched a wrong size")
        return took

    def protocol(self, package_path):
        size = os.path.getsize(package_path)
        base = SERVER_BASE + "/tuvel-setup/update/"
        query = "?avoidTheCaches=57600"
        argv = ["curl", *self.curl_profile, "-o", "/dev/null", base + "ver.info" + query,
                "--next", *self.curl_profile, "-I", "-r", "0-", "-o", "/dev/null", base + "update.zip" + query]
        for start in range(0, size, CHUNK):
            argv += ["--next", *self.curl_profile, "-r", "%d-%d" % (start, min(start + CHUNK, size) - 1),
                     base + "update.zip" + query]
        target = os.path.join(self.work, "protocol.zip")
        with open(target, "wb") as out:
            took = timed(argv, stdout=out)
        if os.path.getsize(target) != size:
            raise WanError("curl sending the protocol's requests fetched a wrong size")
        return took

    def updater(self, label, package_path):
        app = os.path.join(self.work, "app")
        shutil.rmtree(app, ignore_errors=True)
        os.makedirs(app)
        updater = os.path.join(app, "tuvelu")
        shutil.copy2(self.updaters[label], updater)
        shutil.copy2("/bin/true", os.path.join(app, "tuvel.exe"))
        with open(os.path.join(app, "ver.info"), "w") as version:
            version.write(self.installed + "\r\n")
        for path in (app, updater, os.path.join(app, "tuvel.exe"), os.path.join(app, "ver.info")):
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        before = len(self.nginx.access_log())
        os.sync()
        took = timed(["sh", "-c", 'cd "$1" && exec ./tuvelu', "sh", app], user=self.user)
        with open(os.path.join(app, "ver.info")) as version:
            if version.read().strip() != self.offered:
                raise WanError("%s did not install the update" % label)
        time.sleep(0.2)
        log = self.nginx.access_log()[before:]
        pieces = -(-os.path.getsize(package_path) // CHUNK)
        if len(log) != 2 + pieces:
            raise WanError("%s sent %d requests instead of %d (a retry?)" % (label, len(log), 2 + pieces))
        resumed = sum(1 for entry in log if entry["session_reused"] == "r")
        return took, resumed, len(log)


def rows(work, curl_profile, installed, offered, make_package, trust_and_nginx, only_sizes=None):
    """Measures every link; returns the table rows (dicts with the bench's
    columns: figure, tuvelu, peer, ratio, goal, met)."""
    print("P7: building linkemu and the updaters for the emulated server…", file=sys.stderr, flush=True)
    linkemu, updaters = build()
    packages = {}
    results = []
    with trust_and_nginx([SERVER_IP, "localhost"]) as (nginx_class, certificate, key, root, offer):
        for name, rtt, rate, loss, sizes in LINKS:
            for mib in sizes:
                if only_sizes and mib not in only_sizes:
                    continue
                if mib not in packages:
                    packages[mib] = os.path.join(work, "wan-%d.zip" % mib)
                    make_package(packages[mib], mib * MIB, offered)
                package = packages[mib]
                offer(package)
                print("P7 %s, %d MiB…" % (name, mib), file=sys.stderr, flush=True)
                with Link(linkemu, rtt, rate, loss):
                    nginx = start_nginx(nginx_class, os.path.join(work, "wan-nginx"), root, certificate, key)
                    try:
                        runs = Runs(os.path.join(work, "wan-runs"), curl_profile, installed, offered,
                                    updaters, nginx)
                        os.makedirs(runs.work, exist_ok=True)
                        os.chmod(runs.work, 0o777)
                        figures = {"limit": runs.limit(package), "protocol": runs.protocol(package)}
                        resumed = {}
                        for label in ("N=1", "N=4"):
                            figures[label], resumed[label], _ = runs.updater(label, package)
                    finally:
                        nginx.stop()
                pieces = -(-os.path.getsize(package) // CHUNK)
                results.append((name, rtt, mib, pieces, figures, resumed))
                print("   limit %.1f s, protocol %.1f s, N=1 %.1f s, N=4 %.1f s" %
                      (figures["limit"], figures["protocol"], figures["N=1"], figures["N=4"]), file=sys.stderr, flush=True)
    table = []
    for name, rtt, mib, pieces, figures, resumed in results:
        per_piece = (figures["N=1"] - figures["limit"]) / pieces / (rtt / 1000)
        protocol_per_piece = (figures["protocol"] - figures["limit"]) / pieces / (rtt / 1000)
        for label in ("N=1", "N=4"):
            to_limit = figures[label] / figures["limit"]
            to_protocol = figures[label] / figures["protocol"]
            goal = GOALS[label] if not (label == "N=4" and "loss" in name) else "—"
            met = "—"
            if label == "N=1":
                met = "yes" if to_protocol <= 1.0 else "no"
            elif "loss" not in name:
                met = "yes" if to_limit <= 1.3 else "no"
            tuvelu = "%.1f s, %d of %d handshakes resumed" % (figures[label], resumed[label], pieces + 2)
            if label == "N=1":
                tuvelu += "; %.1f round trips a piece beyond the limit (protocol: %.1f)" % (
                    per_piece, protocol_per_piece)
            table.append({
                "figure": "P7 %s, %d MiB, %s" % (name, mib, label),
                "tuvelu": tuvelu,
                "peer": "limit %.1f s, protocol %.1f s" % (figures["limit"], figures["protocol"]),
                "result": "%.2f× limit, %.2f× protocol" % (to_limit, to_protocol),
                "goal": goal, "met": met,
            })
    return table
