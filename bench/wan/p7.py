"""P7: whole update runs on emulated wide-area links.

Two network namespaces of the benchmark's own, a client and a server, joined
by a point-to-point link that linkemu (linkemu.c, built here) emulates packet
by packet: a bottleneck rate, a one-way delay of half the round trip, a
drop-tail queue of one bandwidth-delay product and, on the lossy link, random
loss. nginx (TLS 1.2, a session cache, as an object store keeps one) serves
the package in the server namespace; every client runs in the client
namespace. On each link and for each package size, interleaved round by
round:

  limit     one curl GET of the package over one connection: the link's limit
  protocol  one curl process sending the update protocol's requests (version
            file, size probe, the 512 KiB pieces), each on a connection of its
            own with "Connection: close", TLS sessions reused
  N=1, N=4  a whole update run of the real updater built with
            TUVELU_PARALLEL_PIECES 1 and 4 (the build's tuvelu_bench_wan1 and
            tuvelu_bench_wan4)

each row giving the median of the rounds and, over several rounds, the range
of the per-round ratios; and the round trips one piece costs beyond the
limit: (run - limit) / pieces / RTT.
"""

import os
import pwd
import shutil
import statistics
import subprocess
import sys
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
    ("RTT 20 ms, 100 Mbit/s", 20, 100000, 0, (1, 10, 100)),
    ("RTT 60 ms, 20 Mbit/s", 60, 20000, 0, (1, 10, 100)),
    ("RTT 150 ms, 5 Mbit/s, 0.1 % loss", 150, 5000, 1000, (1, 10, 100)),
]


def goal(label, mib, lossy):
    """(text, limit, against): N=1, the default build, against curl sending
    the same requests; N=4 against the link's limit."""
    if label == "N=1":
        return "≤ 1.05× protocol", 1.05, "protocol"
    if lossy:
        return "—", None, "limit"
    return ("≤ 1.1× limit", 1.1, "limit") if mib >= 100 else ("≤ 1.3× limit", 1.3, "limit")


class WanError(RuntimeError):
    pass


def _run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise WanError("%s failed: %s" % (" ".join(argv), result.stderr.strip()))
    return result.stdout


def in_client(argv):
    return ["nsenter", "--net=/run/netns/" + CLIENT_NS, "--"] + argv


def build_linkemu(work):
    linkemu = os.path.join(work, "linkemu")
    _run(["cc", "-O2", "-Wall", "-o", linkemu, os.path.join(HERE, "linkemu.c")])
    return linkemu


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
        connections = len({entry["connection_id"] for entry in log})
        for entry in log:
            if entry["tls"] != "TLSv1.2":
                raise WanError("%s: a request not over TLS 1.2: %s" % (label, entry))
        if label == "N=1" and connections != len(log):
            raise WanError("N=1: %d requests on %d connections, not one each"
                           % (len(log), connections))
        return took, connections


def rows(work, programs, curl_profile, installed, offered, make_package, trust_and_nginx,
         only_sizes=None, only_rtts=None, rounds=1):
    """Measures the links; yields the table rows (dicts with the bench's
    columns: figure, tuvelu, peer, result, goal, met), each as soon as its
    link is measured."""
    if programs.get("wan_server_base") != SERVER_BASE:
        raise WanError("the build's WAN updaters are pointed at %s, not %s"
                       % (programs.get("wan_server_base"), SERVER_BASE))
    updaters = {"N=1": programs["wan1"], "N=4": programs["wan4"]}
    linkemu = build_linkemu(work)
    packages = {}
    with trust_and_nginx([SERVER_IP, "localhost"]) as (nginx_class, certificate, key, root, offer):
        for name, rtt, rate, loss, sizes in LINKS:
            if only_rtts and rtt not in only_rtts:
                continue
            for mib in sizes:
                if only_sizes and mib not in only_sizes:
                    continue
                if mib not in packages:
                    packages[mib] = os.path.join(work, "wan-%d.zip" % mib)
                    make_package(packages[mib], mib * MIB, offered)
                package = packages[mib]
                offer(package)
                print("P7 %s, %d MiB…" % (name, mib), file=sys.stderr, flush=True)
                figures = {label: [] for label in ("limit", "protocol", "N=1", "N=4")}
                connections = {}
                with Link(linkemu, rtt, rate, loss):
                    nginx = start_nginx(nginx_class, os.path.join(work, "wan-nginx"), root,
                                        certificate, key)
                    try:
                        runs = Runs(os.path.join(work, "wan-runs"), curl_profile, installed,
                                    offered, updaters, nginx)
                        os.makedirs(runs.work, exist_ok=True)
                        os.chmod(runs.work, 0o777)
                        for _ in range(rounds):
                            figures["limit"].append(runs.limit(package))
                            figures["protocol"].append(runs.protocol(package))
                            for label in ("N=1", "N=4"):
                                took, connections[label] = runs.updater(label, package)
                                figures[label].append(took)
                    finally:
                        nginx.stop()
                pieces = -(-os.path.getsize(package) // CHUNK)
                yield from _link_rows(name, rtt, mib, pieces, loss > 0, figures, connections)


def _link_rows(name, rtt, mib, pieces, lossy, figures, connections):
    median = {label: statistics.median(times) for label, times in figures.items()}
    per_piece = (median["N=1"] - median["limit"]) / pieces / (rtt / 1000)
    protocol_per_piece = (median["protocol"] - median["limit"]) / pieces / (rtt / 1000)
    for label in ("N=1", "N=4"):
        text, limit, against = goal(label, mib, lossy)
        ratios = [run / peer for run, peer in zip(figures[label], figures[against])]
        other = "protocol" if against == "limit" else "limit"
        result = "%.2f× %s" % (statistics.median(ratios), against)
        if len(ratios) > 1:
            result += " (%.2f–%.2f)" % (min(ratios), max(ratios))
        result += ", %.2f× %s" % (median[label] / median[other], other)
        tuvelu = "%.2f s, %d requests on %d connections" % (median[label], pieces + 2,
                                                            connections[label])
        if label == "N=1":
            tuvelu += "; %.1f round trips a piece beyond the limit (protocol: %.1f)" % (
                per_piece, protocol_per_piece)
        yield {
            "figure": "P7 %s, %d MiB, %s" % (name, mib, label),
            "tuvelu": tuvelu,
            "peer": "limit %.2f s, protocol %.2f s" % (median["limit"], median["protocol"]),
            "result": result, "goal": text,
            "met": "—" if limit is None else
                   ("yes" if statistics.median(ratios) <= limit else "no"),
        }
