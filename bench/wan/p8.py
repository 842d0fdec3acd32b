"""P8: an update that changes two files of fifty, on the emulated links of P7.

Two releases of the same application, packed with the release tool (so the
packages carry their entry digests): about 100 MiB in 50 files, the new one
changing "tuvel.exe" (5 MiB), one data file (5 MiB) and "ver.info", every
other file as it was (bench/make_packages.py, make_release_pair). The
application directory holds the old release; the server offers the new one.
On each link of P7 (the same namespaces, linkemu and nginx), one round:

  default build     a whole update run of the default build (every byte,
                    from the first; tuvelu_bench_wan1, and with four pieces in
                    flight tuvelu_bench_wan4)
  differential      whole update runs of the differential build, one piece
                    and four pieces in flight (tuvelu_bench_wan_differential1
                    and tuvelu_bench_wan_differential4)
  zsync             the peer a publisher would reach for: zsync with the
                    control file zsyncmake made for the new package, seeded
                    with the old package (-i), from the same nginx over plain
                    HTTP (zsync has no HTTPS)

each counting the bytes the server sent (nginx's $bytes_sent: headers and
bodies of every request of the run, ver.info included) and the bytes the
client's end of the link received (IP packets: TCP, TLS, handshakes), and
the wall time; and each again interrupted: killed once the client's end has
received about half the bytes of its whole run, then started again, counting
the bytes of the package the second start fetched that the first had already
been sent (nginx's log: the ranges asked and the body bytes sent; a
multipart answer cut short counts as sent from its first range on, so zsync's
figure is an upper bound), and the bytes the client's end received over both
starts beyond a whole run's. Beside them, a binary delta between the two packages (bsdiff,
its size only).

The goals, for the differential build: bytes at most 1.02 times the
compressed size of the changed entries (local header and data) plus the
tail the download reads first (the last 65,557 bytes, the whole central
directory at least); time at most 1.1 times those bytes at the link's rate plus one
round trip for each request and, for each connection, its TCP handshake and
TLS handshake (two round trips in full, one resumed; requests of pieces in
flight together counted once in N); after an interruption at most one piece
(512 KiB) fetched again beyond the tail each start reads; peak memory at
most 2 MiB over the default build's with the same pieces in flight.
"""

import filecmp
import functools
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time

from wan import p7

MIB = 1 << 20
KIB = 1 << 10
TAIL = 65557  # the end record and the longest comment a ZIP archive can carry
PIECE = 524288
HTTP_PORT = 48680
UPDATE_PATH = "/tuvel-setup/update"
PACKAGE_URI = UPDATE_PATH + "/update.zip"
CONTROL_URI = PACKAGE_URI + ".zsync"
ZSYNC_URL = "http://%s:%d%s" % (p7.SERVER_IP, HTTP_PORT, CONTROL_URI)

# The figure's releases: files, bytes, the size of each changed file.
FULL = dict(files=50, total=100 * MIB, changed=5 * MIB)
SMOKE = dict(files=50, total=2 * MIB, changed=256 * KIB)

METHODS = ("default", "default4", "differential1", "differential4", "zsync")
LABELS = {"default": "default build", "default4": "default build, N=4",
          "differential1": "differential, N=1", "differential4": "differential, N=4",
          "zsync": "zsync, control file (plain HTTP)"}
IN_FLIGHT = {"default": 1, "default4": 4, "differential1": 1, "differential4": 4, "zsync": 1}
# The default build a differential one's memory is measured against: the
# one with the same pieces in flight where measured, else one at a time.
MEMORY_BASE = {"differential1": ("default",), "differential4": ("default4", "default")}


class P8Error(RuntimeError):
    pass


def _run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise P8Error("%s failed (%d): %s" % (" ".join(argv[:3]), result.returncode,
                                              (result.stderr or result.stdout).strip()[-800:]))
    return result.stdout


def mib(count):
    return "%.2f MiB" % (count / MIB)


# ---------------------------------------------------------------- spans


def merge(spans):
    merged = []
    for start, end in sorted(s for s in spans if s[1] > s[0]):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return [tuple(s) for s in merged]


def total(spans):
    return sum(end - start for start, end in merge(spans))


def intersect(a, b):
    a, b = merge(a), merge(b)
    out, i, j = [], 0, 0
    while i < len(a) and j < len(b):
        start, end = max(a[i][0], b[j][0]), min(a[i][1], b[j][1])
        if start < end:
            out.append((start, end))
        if a[i][1] < b[j][1]:
            i += 1
        else:
            j += 1
    return out


# ---------------------------------------------------------------- packages


def central_directory_offset(path):
    with open(path, "rb") as package:
        package.seek(0, os.SEEK_END)
        size = package.tell()
        package.seek(max(0, size - 65557))
        tail = package.read()
    at = tail.rfind(b"PK\x05\x06")
    if at < 0:
        raise P8Error("%s has no ZIP end record" % path)
    return int.from_bytes(tail[at + 16:at + 20], "little")


def entries(path):
    """{name: (crc, size, (start, end))}: each entry's extent, its local
    header up to the next local header or the central directory."""
    import zipfile
    with zipfile.ZipFile(path) as archive:
        infos = sorted(archive.infolist(), key=lambda i: i.header_offset)
    directory = central_directory_offset(path)
    ends = [i.header_offset for i in infos[1:]] + [directory]
    return {i.filename: (i.CRC, i.file_size, (i.header_offset, end)) for i, end in zip(infos, ends)}


def needed_spans(old_package, new_package):
    """What a client holding the old release must read of the new package:
    the changed entries and the tail (64 KiB, the central directory at
    least)."""
    old = entries(old_package)
    size = os.path.getsize(new_package)
    spans = [(max(0, size - TAIL), size), (central_directory_offset(new_package), size)]
    for name, (crc, length, extent) in entries(new_package).items():
        if old.get(name, (None, None))[:2] != (crc, length):
            spans.append(extent)
    return merge(spans)


class Release:
    """The two releases, packed; the zsync control file; the bsdiff patch."""

    def __init__(self, work, release_tool, make_release_pair, sizes, old_version, new_version):
        self.work = os.path.join(work, "p8-release")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.old_dir, self.new_dir = make_release_pair(
            self.work, sizes["total"], sizes["changed"], sizes["files"], old_version, new_version)
        self.old_version, self.new_version = old_version, new_version
        environment = dict(os.environ, TUVELU_UPDATE_SERVER_BASE=p7.SERVER_BASE)
        self.old_out = os.path.join(self.work, "out-old")
        self.new_out = os.path.join(self.work, "out-new")
        _run([release_tool, "pack", self.old_dir, "--version", old_version, "--out", self.old_out],
             env=environment)
        _run([release_tool, "pack", self.new_dir, "--version", new_version, "--out", self.new_out,
              "--previous", old_version], env=environment)
        self.old_package = os.path.join(self.old_out, "update.zip")
        self.new_package = os.path.join(self.new_out, "update.zip")
        self.size = os.path.getsize(self.new_package)
        self.needed = needed_spans(self.old_package, self.new_package)
        self.needed_bytes = total(self.needed)
        old_entries = entries(self.old_package)
        self.changed = sorted(name for name, (crc, length, _) in entries(self.new_package).items()
                              if old_entries.get(name, (None, None))[:2] != (crc, length))
        self.control = os.path.join(self.work, "update.zip.zsync")
        _run(["zsyncmake", "-u", "update.zip", "-o", self.control, self.new_package])

    def bsdiff(self):
        """(patch bytes, seconds, peak RSS KiB) of bsdiff old new patch."""
        patch = os.path.join(self.work, "update.bsdiff")
        peak = os.path.join(self.work, "bsdiff-peak.txt")
        start = time.perf_counter()
        _run(["/usr/bin/time", "-f", "%M", "-o", peak, "bsdiff", self.old_package, self.new_package,
              patch])
        took = time.perf_counter() - start
        with open(peak) as report:
            return os.path.getsize(patch), took, int(report.read().split()[-1])


# ---------------------------------------------------------------- runs


def range_spans(header, sent):
    """The bytes of a ranged answer that `sent` body bytes carried: the
    header's ranges in order, as far as the body went (a multipart answer's
    boundaries counted as data, a slight overcount)."""
    spans = []
    if not header.startswith("bytes="):
        return spans
    for part in header[len("bytes="):].split(","):
        first, _, last = part.strip().partition("-")
        if not first or sent <= 0:
            continue
        start = int(first)
        end = int(last) + 1 if last else start + sent
        take = min(end - start, sent)
        spans.append((start, start + take))
        sent -= take
    return spans


def package_spans(log):
    return merge(s for e in log if e["uri"] == PACKAGE_URI and e["method"] == "GET"
                 for s in range_spans(e["range"], int(e["bytes"])))


def log_bytes(log):
    return sum(int(e["bytes_sent"]) for e in log)


def round_trips(log, in_flight, first_get_is_tail):
    """One round trip a request, and for each connection its TCP handshake
    and TLS handshake (two round trips in full, one resumed, none in plain
    HTTP); the requests of pieces in flight together count once in N."""
    seen, serial, pieces, tail_seen = set(), 0, 0, False
    for entry in log:
        trips = 1
        if entry["connection_id"] not in seen:
            seen.add(entry["connection_id"])
            trips += 1 + (0 if not entry["tls"] else 1 if entry["session_reused"] == "r" else 2)
        piece = entry["uri"] == PACKAGE_URI and entry["method"] == "GET"
        if piece and first_get_is_tail and not tail_seen:
            tail_seen, piece = True, False
        if piece:
            pieces += trips
        else:
            serial += trips
    return serial + -(-pieces // in_flight)


class Outcome:
    def __init__(self, seconds, log, received, peak, processor, killed):
        """`received`: the client's end of the link, at the kill if killed;
        `peak` (KiB) and `processor` (user and system seconds) of a whole
        updater run measured with its memory."""
        self.seconds, self.log, self.received, self.peak, self.processor, self.killed = (
            seconds, log, received, peak, processor, killed)
        self.bytes = log_bytes(log)
        self.requests = len(log)
        self.connections = len({e["connection_id"] for e in log})


class Runs:
    def __init__(self, work, programs, release, nginx, rtt_ms):
        self.work = os.path.join(work, "p8-runs")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        os.chmod(self.work, 0o777)
        self.release, self.nginx, self.rtt = release, nginx, rtt_ms / 1000
        self.updaters = {"default": programs["wan1"], "default4": programs["wan4"],
                         "differential1": programs["wan_differential1"],
                         "differential4": programs["wan_differential4"]}
        self.user = pwd.getpwnam("nobody")
        # A process that stays in the client namespace, through whose /proc
        # entry the benchmark reads the client's end of the link.
        self.anchor = subprocess.Popen(p7.in_client(["sleep", "infinity"]))
        deadline = time.monotonic() + 5
        while self.received() is None:
            if time.monotonic() > deadline:
                raise P8Error("no link device in the client namespace")
            time.sleep(0.01)

    def close(self):
        self.anchor.kill()
        self.anchor.wait()

    def received(self):
        """Bytes the client's end of the link has received so far."""
        try:
            with open("/proc/%d/net/dev" % self.anchor.pid) as table:
                for line in table:
                    name, _, counters = line.partition(":")
                    if name.strip() == "tvc":
                        return int(counters.split()[0])
        except OSError:
            pass
        return None

    def application(self, updater):
        """A fresh application directory holding the old release."""
        app = os.path.join(self.work, "app")
        shutil.rmtree(app, ignore_errors=True)
        shutil.copytree(self.release.old_dir, app)
        shutil.copy2(updater, os.path.join(app, "tuvelu"))
        for folder, _, names in os.walk(app):
            os.chown(folder, self.user.pw_uid, self.user.pw_gid)
            for name in names:
                os.chown(os.path.join(folder, name), self.user.pw_uid, self.user.pw_gid)
        return app

    def run(self, method, fresh=True, kill_at=None, memory=False):
        app = os.path.join(self.work, "app")
        zsync_dir = os.path.join(self.work, "zsync")
        peak_file = os.path.join(self.work, "peak.txt")
        if os.path.exists(peak_file):
            os.remove(peak_file)
        if method == "zsync":
            if fresh:
                shutil.rmtree(zsync_dir, ignore_errors=True)
                os.makedirs(zsync_dir)
            command = ['cd "$1" && exec zsync -q -i "$2" -o update.zip "$3"', "sh", zsync_dir,
                       self.release.old_package, ZSYNC_URL]
            prefix = ["nsenter", "--net=/run/netns/" + p7.CLIENT_NS, "--"]
        else:
            if fresh:
                self.application(self.updaters[method])
            run = ('exec /usr/bin/time -f "%%M %%U %%S" -o "%s" ./tuvelu' % peak_file
                   if memory else "exec ./tuvelu")
            command = ['cd "$1" && ' + run, "sh", app]
            prefix = ["nsenter", "--net=/run/netns/" + p7.CLIENT_NS, "--setuid",
                      str(self.user.pw_uid), "--setgid", str(self.user.pw_gid), "--"]
        os.sync()
        before = len(self.nginx.access_log())
        received = self.received()
        start = time.perf_counter()
        process = subprocess.Popen(prefix + ["sh", "-c"] + command, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        killed, at_kill = False, None
        if kill_at is not None:
            while process.poll() is None:
                at_kill = self.received() - received
                if at_kill >= kill_at:
                    process.send_signal(signal.SIGKILL)
                    killed = True
                    break
                time.sleep(0.002)
        _, error = process.communicate()
        seconds = time.perf_counter() - start
        if not killed and process.returncode != 0:
            raise P8Error("%s ended with %d: %s" % (LABELS[method], process.returncode,
                                                    error.decode(errors="replace")[-500:]))
        # nginx logs a request once its answer is sent or the client has gone.
        time.sleep(0.2 + 2 * self.rtt)
        got = self.received() - received
        log = self.nginx.access_log()[before:]
        peak = processor = None
        if memory and method != "zsync":
            with open(peak_file) as report:
                fields = report.read().split()[-3:]
            peak, processor = int(fields[0]), float(fields[1]) + float(fields[2])
        if not killed:
            self.check(method, app, zsync_dir)
        return Outcome(seconds, log, at_kill if killed else got, peak, processor, killed)

    def check(self, method, app, zsync_dir):
        if method == "zsync":
            if not filecmp.cmp(os.path.join(zsync_dir, "update.zip"), self.release.new_package,
                               shallow=False):
                raise P8Error("zsync made another file than the new package")
            return
        names = sorted(os.listdir(self.release.new_dir))
        left = sorted(n for n in os.listdir(app) if n != "tuvelu")
        if left != names:
            raise P8Error("%s left %s, not the new release's files"
                          % (LABELS[method], sorted(set(left) ^ set(names))))
        for name in names:
            if not filecmp.cmp(os.path.join(app, name), os.path.join(self.release.new_dir, name),
                               shallow=False):
                raise P8Error("%s: %s is not the new release's" % (LABELS[method], name))


# ---------------------------------------------------------------- rows


def rows(work, programs, make_release_pair, wan_server, smoke=False, only_rtts=None,
         methods=METHODS, delta=True, old_version="1.0.0", new_version="2.0.0"):
    """Measures P8 on the links; yields the table rows as they are measured."""
    sizes = SMOKE if smoke else FULL
    for name in ("wan_differential1", "wan_differential4", "release_tool"):
        if not os.path.exists(programs.get(name, "")):
            raise P8Error("the build lists no %s: build the target tuvelu_bench" % name)
    print("P8: making and packing the releases…", file=sys.stderr, flush=True)
    release = Release(work, programs["release_tool"], make_release_pair, sizes, old_version,
                      new_version)
    needed = release.needed_bytes
    description = ("%d files, %s in the package (%s), changing %s: changed entries and tail %s"
                   % (sizes["files"], mib(release.size), "smoke sizes" if smoke else "full sizes",
                      ", ".join(release.changed), mib(needed)))
    print("P8: " + description, file=sys.stderr, flush=True)
    linkemu = p7.build_linkemu(work)
    plain = "  server {\n    listen %s:%d;\n    root %%s;\n  }\n" % (p7.SERVER_IP, HTTP_PORT)
    with wan_server([p7.SERVER_IP, "localhost"]) as (nginx_class, certificate, key, root, offer):
        offer(release.new_package)
        update_dir = os.path.join(root, UPDATE_PATH.lstrip("/"))
        shutil.copyfile(os.path.join(release.new_out, "ver.info"),
                        os.path.join(update_dir, "ver.info"))
        shutil.copyfile(release.control, os.path.join(update_dir, "update.zip.zsync"))
        nginx_with_http = functools.partial(nginx_class, http=plain % root)
        for link_name, rtt, rate, loss, _ in p7.LINKS:
            if only_rtts and rtt not in only_rtts:
                continue
            print("P8 %s…" % link_name, file=sys.stderr, flush=True)
            with p7.Link(linkemu, rtt, rate, loss):
                nginx = p7.start_nginx(nginx_with_http, os.path.join(work, "p8-nginx"), root,
                                       certificate, key)
                runs = None
                try:
                    runs = Runs(work, programs, release, nginx, rtt)
                    yield from _link_rows(runs, release, link_name, rtt, rate, methods, smoke)
                finally:
                    if runs is not None:
                        runs.close()
                    nginx.stop()
    if delta:
        print("P8: bsdiff…", file=sys.stderr, flush=True)
        patch, seconds, peak = release.bsdiff()
        at_rates = ", ".join("%.1f s at %d Mbit/s" % (patch * 8 / (rate * 1000), rate // 1000)
                             for _, rtt, rate, _, _ in p7.LINKS if not only_rtts or rtt in only_rtts)
        yield {"figure": "P8 binary delta between the two packages (bsdiff, size only)",
               "tuvelu": "—",
               "peer": "%s patch; made in %.1f s, peak %.0f MiB; its bytes alone: %s"
                       % (mib(patch), seconds, peak / 1024, at_rates),
               "result": "%.2f× the changed entries and tail (%s)" % (patch / needed, mib(needed)),
               "goal": "—", "met": "—"}


def _link_rows(runs, release, link_name, rtt, rate, methods, smoke):
    needed = release.needed_bytes
    full = {}
    for method in methods:
        print("P8 %s, %s…" % (link_name, LABELS[method]), file=sys.stderr, flush=True)
        full[method] = runs.run(method, memory=True)
    for method in methods:
        outcome = full[method]
        at_rate = needed * 8 / (rate * 1000)
        figures = ("%s from the server (%s received at the link), %.2f s; %d requests on %d "
                   "connections" % (mib(outcome.bytes), mib(outcome.received), outcome.seconds,
                                    outcome.requests, outcome.connections))
        if outcome.peak:
            figures += "; peak %.1f MiB, processor %.2f s" % (outcome.peak / 1024,
                                                             outcome.processor)
        byte_ratio = outcome.bytes / needed
        result = "%.2f× bytes, %.2f× the time of those bytes at the link's rate (%.2f s)" % (
            byte_ratio, outcome.seconds / at_rate, at_rate)
        row = {"figure": "P8 %s, %s" % (link_name, LABELS[method]),
               "tuvelu": figures if method != "zsync" else "—",
               "peer": figures if method == "zsync" else "—",
               "result": result, "goal": "—", "met": "—"}
        if method.startswith("differential"):
            trips = round_trips(outcome.log, IN_FLIGHT[method], True)
            ideal = at_rate + trips * rtt / 1000
            time_ratio = outcome.seconds / ideal
            row.update(peer="changed entries and tail %s; ideal %.2f s (%d round trips)"
                       % (mib(needed), ideal, trips),
                       result="%.2f× bytes, %.2f× time" % (byte_ratio, time_ratio),
                       goal="≤ 1.02× bytes, ≤ 1.1× time",
                       met="yes" if byte_ratio <= 1.02 and time_ratio <= 1.1 else "no")
        yield row
    for method, bases in MEMORY_BASE.items():
        base = next((b for b in bases if b in full), None)
        if method in full and base is not None:
            extra = (full[method].peak - full[base].peak) / 1024
            yield {"figure": "P8 %s, peak memory, %s" % (link_name, LABELS[method]),
                   "tuvelu": "%.1f MiB" % (full[method].peak / 1024),
                   "peer": "%s %.1f MiB" % (LABELS[base], full[base].peak / 1024),
                   "result": "%+.2f MiB" % extra, "goal": "≤ +2 MiB",
                   "met": "yes" if extra <= 2 else "no"}
    for method in methods:
        print("P8 %s, %s, interrupted at half…" % (link_name, LABELS[method]), file=sys.stderr,
              flush=True)
        first = runs.run(method, kill_at=full[method].received // 2)
        if not first.killed:
            if smoke:
                yield {"figure": "P8 %s, %s, interrupted at half" % (link_name, LABELS[method]),
                       "tuvelu": "ended before the kill (smoke sizes)", "peer": "—",
                       "result": "—", "goal": "—", "met": "—"}
                continue
            raise P8Error("%s ended before it had half its bytes" % LABELS[method])
        second = runs.run(method, fresh=False)
        again = intersect(package_spans(first.log), package_spans(second.log))
        tail = (max(0, release.size - TAIL), release.size)
        in_tail = total(intersect(again, [tail]))
        beyond_tail = total(again) - in_tail
        at_link = first.received + second.received - full[method].received
        differential = method.startswith("differential")
        figures = ("killed at %s received; the next start %s from the server in %.2f s; "
                   "the two %s more at the link than a whole run"
                   % (mib(first.received), mib(second.bytes), second.seconds, mib(at_link)))
        if method == "zsync":
            figures += "; the control file twice (%s)" % mib(
                sum(int(e["bytes"]) for e in second.log if e["uri"] == CONTROL_URI))
        yield {"figure": "P8 %s, %s, interrupted at half" % (link_name, LABELS[method]),
               "tuvelu": figures if method != "zsync" else "—",
               "peer": figures if method == "zsync" else "—",
               "result": ("%.0f KiB of the package sent again beyond the tail (the tail: %.0f KiB)"
                          % (beyond_tail / KIB, in_tail / KIB)) if method != "zsync" else
                         # nginx's log cannot say how far into its multipart answer a
                         # request cut short got: the link's count is the figure.
                         "%s more at the link than a whole run" % mib(at_link),
               "goal": "≤ one piece (512 KiB) beyond the tail" if differential else "—",
               "met": ("yes" if beyond_tail <= PIECE else "no") if differential else "—"}
