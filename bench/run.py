#!/usr/bin/env python3
"""The updater's benchmarks, each a ratio against a peer measured in the same
run, interleaved A, B, A, B over several rounds, on loopback against nginx
(TLS 1.2 only, no TLS session resumption).

    python3 bench/run.py [--rounds N] [--only P1,P2,...] [--no-build] [--smoke]

P1 download      DownloadPackage (HEAD probe, 512 KiB ranged pieces, a new
                 connection each) vs one curl process fetching the same pieces
                 with --next, "Connection: close" and no session reuse
P2 installation  InstallPackage, which puts every file on the disk before it
                 counts, vs bsdtar -xf into an empty directory followed by
                 sync (everything to disk), and vs bsdtar -xf followed by
                 fsync of each extracted file and one of the folder, for
                 both packages
P3 memory        peak resident memory of a whole 100 MiB update run vs a
                 no-update run of the same binary
P4 no-update     a whole run of the real binary that finds nothing to do vs one
                 curl process fetching "ver.info"
P5 size          the i686 release executable's size, its code and data (all
                 but the resources), and its imported DLLs
P6 signature     the check of a signed 100 MiB package by a build with a key
                 (signature and version) vs `openssl dgst -sha256 -verify` over
                 the same bytes; and the installation of that package with the
                 key vs without it
P7 WAN           whole update runs on links emulated packet by packet between
                 two network namespaces (bench/wan), with 1 and 4 pieces in
                 flight, vs one curl GET (the link's limit) and curl sending
                 the protocol's requests with session reuse; one round, takes
                 about 15 minutes (--wan-mib 10 for a quicker look)
P8 differential  an update changing two files of fifty (100 MiB) on the
                 links of P7: the default build, the differential build with
                 1 and 4 pieces in flight, and zsync with its control file,
                 each whole and interrupted at half; and the size of a bsdiff
                 delta between the two packages (bench/wan/p8.py); one
                 round, about 35 minutes (--p8-links 20 for a quicker look)

Builds build-bench (the updater pointed at the benchmark's server, and
tuvelu_bench_download and tuvelu_bench_install, which run one phase on the
real POSIX services); the build lists where it put each program in
bench-programs.txt. Needs root, as the test CA is trusted in a mount
namespace of the run's own. Prints each row of a Markdown table as soon as
it is measured, a row that cannot be measured with the reason, then the
whole table, and writes it to build-bench/bench-results.md. Ends with status
1 when a row could not be measured.

--smoke runs every row once on tiny packages and judges no goal: the test
suite runs it so that a benchmark that no longer runs fails the suite.
"""

import argparse
import collections
import contextlib
import datetime
import glob
import hashlib
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BUILD = os.path.join(REPO, "build-bench")
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import testservers  # noqa: E402  (the end-to-end tests' CA and nginx)
sys.path.insert(0, HERE)
import make_packages  # noqa: E402

PORT = 48643
SERVER_BASE = "https://localhost:%d" % PORT
# The size limits of the i686 release executable, shared with its test.
SIZE_LIMITS = os.path.join(REPO, "resources", "size-limits.txt")
CHUNK = 524288
MIB = 1 << 20
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Chrome/142.0.0.0 Safari/537.36")
RUN_USER = "nobody"
INSTALLED_VERSION = "1.0.0"
OFFERED_VERSION = "2.0.0"
# Every curl transfer: the updater's request profile as far as curl has it.
CURL_PROFILE = ["-s", "-S", "--fail", "--http1.1", "--tlsv1.2", "--tls-max", "1.2",
                "--no-sessionid", "-H", "Connection: close", "-A", USER_AGENT]
DEFAULT_ROUNDS = {"P1": 5, "P2": 9, "P3": 5, "P4": 21, "P6": 9, "P7": 1, "P8": 1}
# DLLs every supported Windows has; anything else would have to ship along.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "advapi32.dll", "shell32.dll",
    "shlwapi.dll", "ole32.dll", "oleaut32.dll", "winhttp.dll", "dwmapi.dll", "uxtheme.dll",
    "msvcrt.dll", "ntdll.dll", "version.dll", "comdlg32.dll", "gdiplus.dll", "msimg32.dll",
    "ws2_32.dll", "crypt32.dll", "bcrypt.dll", "secur32.dll", "wtsapi32.dll", "imm32.dll",
    "ucrtbase.dll",
}


class BenchError(RuntimeError):
    pass


def read_programs(build):
    """{name: value} from the build's bench-programs.txt: where the build put
    each program the benchmark runs, and the servers they are pointed at."""
    listing = os.path.join(build, "bench-programs.txt")
    if not os.path.exists(listing):
        raise BenchError("%s does not list the benchmark's programs: not a build of bench/ "
                         "(cmake -S bench -B DIR, or the top level with -DTUVELU_BENCH=ON)"
                         % build)
    programs = {}
    with open(listing) as text:
        for line in text:
            if line.strip():
                name, value = line.split(None, 1)
                programs[name] = value.strip()
    for name in ("updater", "download", "install", "wan1", "wan4"):
        if not os.path.exists(programs.get(name, "")):
            raise BenchError("%s names %s as %r, which is not there: build the target "
                             "tuvelu_bench first" % (listing, name, programs.get(name)))
    if programs.get("server_base") != SERVER_BASE:
        raise BenchError("%s: the updater is pointed at %s, not %s"
                         % (listing, programs.get("server_base"), SERVER_BASE))
    return programs


def read_size_limits():
    """{name: bytes} from resources/size-limits.txt."""
    limits = {}
    with open(SIZE_LIMITS) as text:
        for line in text:
            if line.strip() and not line.startswith("#"):
                name, value = line.split()
                limits[name] = int(value)
    return limits


# A process's wall-clock time, and its processor time (user and system), which
# other work on the machine disturbs less.
Time = collections.namedtuple("Time", "wall cpu")


# ---------------------------------------------------------------- processes


def run_timed(argv, cwd=None, stdout=subprocess.DEVNULL, stderr_path=None, user=None):
    """Runs a process to its end; returns (Time, peak RSS in KiB, exit status,
    standard output). The clock covers the start of the process to its
    reaping, the same for every program measured."""
    stderr = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
    as_user = {}
    if user:
        # The user's own environment, as far as the run reads one.
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("HOME", "USER", "LOGNAME", "XDG_RUNTIME_DIR")}
        environment.update(HOME=user.pw_dir, USER=user.pw_name, LOGNAME=user.pw_name)
        as_user = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[], env=environment)
    try:
        start = time.perf_counter()
        process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=stderr, **as_user)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    finally:
        if stderr_path:
            stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    output = process.stdout.read().decode() if process.stdout else ""
    return Time(wall, usage.ru_utime + usage.ru_stime), usage.ru_maxrss, process.returncode, output


def fresh_directory(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def settle():
    """Written data of an earlier measurement goes to disk before the next
    one starts, so that its write-back does not land inside it."""
    os.sync()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def describe_failure(what, status, stderr_path):
    text = ""
    if stderr_path and os.path.exists(stderr_path):
        with open(stderr_path, errors="replace") as log:
            text = log.read()[-2000:]
    return BenchError("%s ended with status %s\n%s" % (what, status, text))


# ---------------------------------------------------------------- server


class Server:
    def __init__(self, nginx, root):
        self.nginx = nginx
        self.update_dir = os.path.join(root, testservers.UPDATE_PATH.lstrip("/"))
        self.package_path = os.path.join(self.update_dir, "update.zip")
        self.seen = 0

    def offer(self, package):
        """Serves `package` as update.zip."""
        if os.path.exists(self.package_path):
            os.remove(self.package_path)
        os.link(package, self.package_path)

    def mark(self):
        self.seen = len(self.nginx.access_log())

    def requests_since_mark(self, expected_count):
        """The requests since mark(); waits a moment for nginx to log the last
        one, which it may do after the client has its answer."""
        deadline = time.monotonic() + 2
        while True:
            entries = self.nginx.access_log()[self.seen:]
            if len(entries) >= expected_count or time.monotonic() > deadline:
                return entries
            time.sleep(0.01)

    def expect(self, what, expected):
        """Checks that exactly the `expected` requests [(method, uri, range,
        status)] were served since mark(), each over TLS 1.2 on a connection
        of its own: anything more would be a retry."""
        entries = self.requests_since_mark(len(expected))
        seen = [(e["method"], e["uri"], e["range"], e["status"]) for e in entries]
        if seen != expected:
            raise BenchError("%s: unexpected requests (a retry?)\nexpected %d: %s...\nseen %d: %s..."
                             % (what, len(expected), expected[:3], len(seen), seen[:5]))
        for entry in entries:
            if entry["tls"] != "TLSv1.2" or entry["connection_requests"] != "1":
                raise BenchError("%s: request not on a TLS 1.2 connection of its own: %s"
                                 % (what, entry))


def piece_ranges(size):
    return [(start, min(start + CHUNK, size) - 1) for start in range(0, size, CHUNK)]


def download_requests(size):
    package = testservers.PACKAGE_PATH
    return ([("HEAD", package, "bytes=0-", "206")]
            + [("GET", package, "bytes=%d-%d" % r, "206") for r in piece_ranges(size)])


VERSION_REQUEST = [("GET", testservers.VERSION_PATH, "", "200")]


# ---------------------------------------------------------------- figures


class Bench:
    def __init__(self, work, server, programs):
        self.work = work
        self.server = server
        self.download_exe = programs["download"]
        self.install_exe = programs["install"]
        self.updater_exe = programs["updater"]
        # Whole runs go as an unprivileged user of their own: an update stops
        # the main program by sending SIGKILL to every process of the user
        # named tuvel.exe, and those of other users (tests running beside the
        # benchmark) must be left alone.
        self.run_user = pwd.getpwnam(RUN_USER)
        os.chmod(work, 0o711)  # its keys stay private by their own modes
        self.runs = os.path.join(work, "runs")
        os.makedirs(self.runs)
        os.chown(self.runs, self.run_user.pw_uid, self.run_user.pw_gid)
        self.log = os.path.join(work, "stderr.log")

    # -- P1

    def p1_tuvelu(self, package, check):
        app = fresh_directory(os.path.join(self.work, "p1-app"))
        settle()
        self.server.mark()
        took, _, status, out = run_timed([self.download_exe, app, SERVER_BASE],
                                         stdout=subprocess.PIPE, stderr_path=self.log)
        if status != 0:
            raise describe_failure("tuvelu_bench_download", status, self.log)
        size = os.path.getsize(package)
        self.server.expect("P1 tuvelu", download_requests(size))
        self.check_download(os.path.join(app, "update.zip"), package, check)
        return took

    def p1_curl(self, package, check, trust=()):
        """`trust`: curl options naming the CA to trust; by default curl's
        own, the system bundle (with the test CA), as the updater uses."""
        app = fresh_directory(os.path.join(self.work, "p1-app"))
        size = os.path.getsize(package)
        url = SERVER_BASE + testservers.PACKAGE_PATH + "?avoidTheCaches=57600"
        profile = CURL_PROFILE + list(trust)
        argv = ["curl", *profile, "-I", "-r", "0-", "-o", "/dev/null", url]
        for start, end in piece_ranges(size):
            argv += ["--next", *profile, "-r", "%d-%d" % (start, end), url]
        target = os.path.join(app, "update.zip")
        settle()
        self.server.mark()
        with open(target, "wb") as out:
            took, _, status, _ = run_timed(argv, stdout=out, stderr_path=self.log)
        if status != 0:
            raise describe_failure("curl", status, self.log)
        self.server.expect("P1 curl", download_requests(size))
        self.check_download(target, package, check)
        return took

    @staticmethod
    def check_download(path, package, full):
        if os.path.getsize(path) != os.path.getsize(package):
            raise BenchError("download of wrong size: %s" % path)
        if full and sha256(path) != sha256(package):
            raise BenchError("download differs from the package: %s" % path)

    # -- P2

    def p2_tuvelu(self, package, names, check, options=(), records=()):
        """`records`: files the installation keeps beside the package's,
        such as a keyed installation's record of the highest version."""
        # The package is put in place after the settling, so that it is as the
        # download leaves it in a real run: written, not yet on disk. (A
        # package already on disk costs its deletion some 40 ms more per
        # 100 MiB here, freeing its blocks; one the download has just written
        # only has its pages dropped.)
        app = fresh_directory(os.path.join(self.work, "p2-app"))
        settle()
        shutil.copyfile(package, os.path.join(app, "update.zip"))
        took, _, status, _ = run_timed([self.install_exe, app, *options], stdout=subprocess.PIPE,
                                       stderr_path=self.log)
        if status != 0:
            raise describe_failure("tuvelu_bench_install", status, self.log)
        left = sorted(os.listdir(app))
        if left != sorted(names + list(records)):
            raise BenchError("installation left other files than the package's: %s"
                             % sorted(set(left).symmetric_difference(names + list(records))))
        if check:
            self.check_extracted(app, package)
        return took

    # The installation puts every file it writes on the disk before it
    # counts; so do the peers, in the same process tree and the same clock:
    # everything written with one sync, or each extracted file and the
    # folder with fsync (sync with file arguments).
    BSDTAR_PEERS = {
        "sync": 'bsdtar -xf "$0" -C "$1" && exec sync',
        "fsync": 'bsdtar -xf "$0" -C "$1" && cd "$1" && exec find . -maxdepth 1 -exec sync -- {} +',
    }

    def p2_bsdtar(self, package, names, check, flush):
        target = fresh_directory(os.path.join(self.work, "p2-bsdtar"))
        settle()
        took, _, status, _ = run_timed(["sh", "-c", self.BSDTAR_PEERS[flush], package, target],
                                       stderr_path=self.log)
        if status != 0:
            raise describe_failure("bsdtar", status, self.log)
        if sorted(os.listdir(target)) != names:
            raise BenchError("bsdtar extracted other files than the package's")
        if check:
            self.check_extracted(target, package)
        return took

    @staticmethod
    def check_extracted(directory, package):
        import zipfile
        with zipfile.ZipFile(package) as archive:
            for info in archive.infolist():
                with open(os.path.join(directory, info.filename), "rb") as placed:
                    if placed.read() != archive.read(info):
                        raise BenchError("%s differs from the package's entry" % info.filename)

    # -- P6

    def p6_check(self, package, public_key, check):
        """The signature and version check alone; (Time, peak RSS in KiB).
        Both sides run under /usr/bin/time for their peaks (see whole_run)."""
        app = fresh_directory(os.path.join(self.work, "p6-app"))
        shutil.copyfile(package, os.path.join(app, "update.zip"))
        return self.p6_timed("tuvelu_bench_install --check-only",
                             [self.install_exe, app, "--key", public_key, "--version",
                              OFFERED_VERSION, "--check-only"])

    def p6_openssl(self, signed_bytes, signature, public_key, check):
        return self.p6_timed("openssl dgst -verify",
                             ["openssl", "dgst", "-sha256", "-verify", public_key, "-signature",
                              signature, signed_bytes], expect="Verified OK")

    def p6_timed(self, what, argv, expect=""):
        peak_file = os.path.join(self.work, "p6-peak.txt")
        settle()
        took, _, status, out = run_timed(["/usr/bin/time", "-f", "%M", "-o", peak_file, *argv],
                                         stdout=subprocess.PIPE, stderr_path=self.log)
        if status != 0 or expect not in out:
            raise describe_failure(what, status, self.log)
        with open(peak_file) as report:
            return took, int(report.read().split()[-1])

    # -- P3 and P4: whole runs of the real updater

    def whole_run(self, installed_version, update_expected, package, memory=False):
        """A whole run of the real updater in a fresh application directory
        with the given installed version and a stand-in main program. Returns
        (wall seconds, peak RSS KiB); the peak only with `memory`, which runs
        the updater under /usr/bin/time: a child's peak as the kernel reports
        it includes the memory of the process it was forked from, and
        /usr/bin/time is small where this Python process is not."""
        app = fresh_directory(os.path.join(self.runs, "app"))
        updater = os.path.join(app, "tuvelu")
        shutil.copy2(self.updater_exe, updater)
        shutil.copy2("/bin/true", os.path.join(app, "tuvel.exe"))
        with open(os.path.join(app, "ver.info"), "w") as version:
            version.write(installed_version + "\r\n")
        peak_file = os.path.join(self.runs, "peak.txt")
        for path in (app, updater, os.path.join(app, "tuvel.exe"), os.path.join(app, "ver.info")):
            os.chown(path, self.run_user.pw_uid, self.run_user.pw_gid)
        if os.path.exists(peak_file):
            os.remove(peak_file)
        settle()
        self.server.mark()
        argv = ["/usr/bin/time", "-f", "%M", "-o", peak_file, updater] if memory else [updater]
        took, _, status, _ = run_timed(argv, cwd=app, stderr_path=self.log, user=self.run_user)
        if status != 0:
            raise describe_failure("tuvelu", status, self.log)
        peak = 0
        if memory:
            with open(peak_file) as report:
                peak = int(report.read().split()[-1])
        expected = list(VERSION_REQUEST)
        if update_expected:
            expected += download_requests(os.path.getsize(package))
        self.server.expect("whole run", expected)
        with open(os.path.join(app, "ver.info")) as version:
            now = version.read().strip()
        if now != (OFFERED_VERSION if update_expected else installed_version):
            raise BenchError("ver.info after the run: %r" % now)
        if os.path.exists(os.path.join(app, "update.zip")):
            raise BenchError("update.zip left behind")
        return took, peak

    def p4_curl(self):
        url = SERVER_BASE + testservers.VERSION_PATH + "?avoidTheCaches=57600"
        settle()
        self.server.mark()
        took, _, status, out = run_timed(["curl", *CURL_PROFILE, url], stdout=subprocess.PIPE,
                                         stderr_path=self.log)
        if status != 0:
            raise describe_failure("curl", status, self.log)
        if out != OFFERED_VERSION:
            raise BenchError("curl fetched %r" % out)
        self.server.expect("P4 curl", VERSION_REQUEST)
        return took


def interleaved(rounds, *measurements, warm_up=True):
    """One warm-up round (checked in full), then `rounds` rounds A, B, ...;
    returns one list of values for each measurement. Without `warm_up` (the
    smoke run) every round is checked in full."""
    if warm_up:
        for measure in measurements:
            measure(True)
    values = [[] for _ in measurements]
    for _ in range(rounds):
        for measure, collected in zip(measurements, values):
            collected.append(measure(not warm_up))
    return values


def summary(values):
    return statistics.median(values), min(values), max(values)


def ratio_row(figure, a_times, b_times, goal, unit="s", scale=1.0):
    """The goal applies to the median of the per-round wall-time ratios."""
    ratios = [a.wall / b.wall for a, b in zip(a_times, b_times)]
    cpu_ratios = [a.cpu / b.cpu for a, b in zip(a_times, b_times)]
    med, low, high = summary(ratios)
    return {
        "figure": figure,
        "tuvelu": "%.3f %s" % (statistics.median(a.wall for a in a_times) * scale, unit),
        "peer": "%.3f %s" % (statistics.median(b.wall for b in b_times) * scale, unit),
        "result": "%.2f (%.2f–%.2f)" % (med, low, high),
        "cpu": "%.2f" % statistics.median(cpu_ratios),
        "goal": "≤ %.1f" % goal,
        "met": "yes" if med <= goal else "no",
    }


# ---------------------------------------------------------------- P6


def make_signed(work, package):
    """A key pair, and `package` signed with it as the release tool signs:
    returns (signed package, its signed bytes, the DER signature, public key)."""
    key = os.path.join(work, "publisher-private.pem")
    public_key = os.path.join(work, "publisher-public.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", key], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", public_key], check=True,
                   capture_output=True)
    signed_bytes = os.path.join(work, "signed-bytes")
    shutil.copyfile(package, signed_bytes)
    with open(signed_bytes, "r+b") as data:
        data.seek(-2, os.SEEK_END)
        if data.read(2) != b"\0\0":
            raise BenchError("the package already has a comment")
        data.seek(-2, os.SEEK_END)
        data.write(testservers.SIGNATURE_COMMENT_SIZE.to_bytes(2, "little"))
    signature = os.path.join(work, "signature.der")
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", signature, signed_bytes],
                   check=True, capture_output=True)
    signed = os.path.join(work, "signed.zip")
    shutil.copyfile(signed_bytes, signed)
    with open(signature, "rb") as source, open(signed, "ab") as out:
        out.write(testservers.SIGNATURE_PREFIX + source.read().hex().encode().ljust(144, b" "))
    return signed, signed_bytes, signature, public_key


# ---------------------------------------------------------------- P5


def find_release_exe(given):
    if given:
        return given
    candidates = sorted(glob.glob(os.path.join(REPO, "build-win32", "**", "tuvelu.exe"),
                                  recursive=True))
    if not candidates:
        raise BenchError("no i686 release build: build-win32/…/tuvelu.exe (or --release-exe)")
    return candidates[0]


def p5_rows(exe):
    if not os.path.exists(exe):
        raise BenchError("no i686 release executable at %s" % exe)
    limits = read_size_limits()
    size = os.path.getsize(exe)
    dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", "-h", exe], capture_output=True,
                          text=True, check=True).stdout
    resources = 0
    for line in dump.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0].isdigit() and fields[1] == ".rsrc":
            resources = int(fields[2], 16)
    dlls = [line.split(":", 1)[1].strip() for line in dump.splitlines()
            if line.strip().startswith("DLL Name:")]
    foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS and
               not d.lower().startswith(("api-ms-win-", "ext-ms-win-"))]
    limit, code_and_data_limit = limits["executable"], limits["code_and_data"]
    # The resource section takes its size rounded up to the file alignment (512).
    code_and_data = size - (resources + 511) // 512 * 512
    yield {"figure": "P5 size (i686)", "tuvelu": "%d bytes (%.0f KB)" % (size, size / 1024),
           "peer": "—", "result": "%.2f of the limit; resources %.0f KB, the rest %.0f KB"
           % (size / limit, resources / 1024, (size - resources) / 1024),
           "goal": "≤ %d KB" % (limit // 1024), "met": "yes" if size <= limit else "no"}
    yield {"figure": "P5 code and data (i686), all but the resources",
           "tuvelu": "%d bytes (%.0f KB)" % (code_and_data, code_and_data / 1024), "peer": "—",
           "result": "%.2f of the limit" % (code_and_data / code_and_data_limit),
           "goal": "≤ %d KiB" % (code_and_data_limit // 1024),
           "met": "yes" if code_and_data <= code_and_data_limit else "no"}
    yield {"figure": "P5 imports", "tuvelu": ", ".join(dlls), "peer": "—",
           "result": "only system DLLs" if not foreign else "also " + ", ".join(foreign),
           "goal": "system DLLs only", "met": "yes" if not foreign else "no"}


# ---------------------------------------------------------------- main


def build():
    # Optimised with symbols, for the profilers. Warnings are the test build's
    # business: here they must not stop a measurement.
    for step in (["cmake", "-S", HERE, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                  "-DTUVELU_WERROR=OFF"],
                 ["cmake", "--build", BUILD, "-j2", "--target", "tuvelu_bench"]):
        result = subprocess.run(step, capture_output=True, text=True)
        if result.returncode != 0:
            raise BenchError("build failed:\n" + result.stdout[-3000:] + result.stderr[-3000:])


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%d cores, %s" % (os.cpu_count(), model)


COLUMNS = ("figure", "tuvelu", "peer", "result", "cpu", "goal", "met")
TABLE_HEAD = ("| Figure | tuvelu | peer | result: median (min–max) | processor time ratio "
              "| goal | met |\n|---|---|---|---|---|---|---|")


def table_line(row):
    return "| %s |" % " | ".join(str(row.get(key, "—")) for key in COLUMNS)


class Report:
    """Prints each row as soon as it is measured, and a figure that fails
    with its reason; the others go on."""

    def __init__(self, smoke):
        self.smoke = smoke
        self.rows = []
        self.failures = []
        print(TABLE_HEAD, flush=True)

    def add(self, row):
        if self.smoke and row.get("met", "—") != "—":
            row["met"] = "not judged (smoke run)"
        self.rows.append(row)
        print(table_line(row), flush=True)

    def measure(self, figure, rows):
        """Adds the rows of an iterable that measures them one by one."""
        try:
            for row in rows:
                self.add(row)
        except Exception as error:  # noqa: BLE001: one figure's failure must not stop the others
            reason = str(error) if isinstance(error, BenchError) else traceback.format_exc()
            self.failures.append((figure, reason))
            self.add({"figure": figure, "result": "FAILED: %s" % reason.splitlines()[0][:200]})
            print("bench: %s failed: %s" % (figure, reason), file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, help="rounds of every figure (default: per figure)")
    parser.add_argument("--only", default="P1,P2,P3,P4,P5,P6,P7,P8", help="figures to run, e.g. P1,P4")
    parser.add_argument("--wan-mib", default="10,100", help="P7 package sizes in MiB, of 10,100")
    parser.add_argument("--wan-links", default="20,60,150",
                        help="P7 links by their round trip in ms, of 20,60,150")
    parser.add_argument("--p8-links", default="20,60,150",
                        help="P8 links by their round trip in ms, of 20,60,150")
    parser.add_argument("--p8-runs", default="default,default4,differential1,differential4,zsync,bsdiff",
                        help="what P8 measures, of default,default4,differential1,differential4,"
                        "zsync,bsdiff")
    parser.add_argument("--no-build", action="store_true", help="use build-bench as it is")
    parser.add_argument("--mib", type=int, default=100, help="package data size in MiB")
    parser.add_argument("--files", type=int, default=make_packages.FILE_COUNT,
                        help="files of the many-files package")
    parser.add_argument("--release-exe", help="the i686 release tuvelu.exe for P5 "
                        "(default: build-win32/…/tuvelu.exe)")
    parser.add_argument("--smoke", action="store_true",
                        help="every row once on tiny packages, no goal judged: "
                        "checks that the benchmark runs")
    # For trying a change before it is made: a build of a changed tree made
    # like build-bench (cmake -S TREE/bench -B DIR).
    parser.add_argument("--build", default=BUILD,
                        help="build directory of the programs to measure (implies --no-build)")
    args = parser.parse_args()
    only = set(args.only.upper().split(","))
    if args.smoke:
        args.rounds, args.mib, args.files = 1, 1, 20
        args.wan_mib, args.wan_links, args.p8_links = "1", "20", "20"
    rounds = {k: args.rounds or v for k, v in DEFAULT_ROUNDS.items()}
    warm_up = not args.smoke

    if os.geteuid() != 0:
        raise BenchError("run as root: the test CA is trusted in a private mount namespace")
    if not args.no_build and args.build == BUILD:
        print("building %s…" % BUILD, file=sys.stderr, flush=True)
        build()
    programs = read_programs(args.build)
    load_before = os.getloadavg()
    report = Report(args.smoke)
    with tempfile.TemporaryDirectory(prefix="tuvelu-bench-") as work:
        packages_dir = os.path.join(work, "packages")
        os.makedirs(packages_dir)
        total = args.mib * MIB
        one_entry = os.path.join(packages_dir, "one-entry.zip")
        many_files = os.path.join(packages_dir, "many-files.zip")
        print("making the packages…", file=sys.stderr, flush=True)
        make_packages.make_one_entry(one_entry, total, OFFERED_VERSION)
        make_packages.make_many_files(many_files, total, OFFERED_VERSION, args.files)

        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            raise BenchError("something already listens on port %d" % PORT)
        except OSError:
            pass
        ca = testservers.TestCA(os.path.join(work, "ca"))
        certificate, key = ca.issue("server", ["localhost", "127.0.0.1"])
        root = testservers.publish_release(os.path.join(work, "www"), OFFERED_VERSION.encode(),
                                           b"")
        # No TLS session resumption: every connection makes a full handshake,
        # as every request of the updater opens a connection of its own.
        with testservers.PrivateTrust(ca.certificate), \
                testservers.NginxServer(os.path.join(work, "nginx"), PORT, root, certificate, key,
                                        resumption=False) as nginx:
            server = Server(nginx, root)
            server.offer(one_entry)
            bench = Bench(work, server, programs)

            def p1():
                print("P1 download…", file=sys.stderr, flush=True)
                one_ca = ["--cacert", ca.certificate]
                a, b, c = interleaved(rounds["P1"], lambda c: bench.p1_tuvelu(one_entry, c),
                                      lambda c: bench.p1_curl(one_entry, c),
                                      lambda c: bench.p1_curl(one_entry, c, one_ca),
                                      warm_up=warm_up)
                requests = len(download_requests(os.path.getsize(one_entry)))
                yield ratio_row("P1 download, %d MiB, %d requests" % (args.mib, requests), a, b,
                                1.0)
                row = ratio_row("P1 against curl trusting only the test CA (reference)", a, c, 1.0)
                row.update(goal="—", met="—")
                yield row

            def p2():
                for label, package in (("one entry", one_entry),
                                       ("%d files" % args.files, many_files)):
                    print("P2 installation, %s…" % label, file=sys.stderr, flush=True)
                    with zipfile.ZipFile(package) as archive:
                        names = sorted(archive.namelist())
                    a, b, c = interleaved(
                        rounds["P2"], lambda c, p=package, n=names: bench.p2_tuvelu(p, n, c),
                        lambda c, p=package, n=names: bench.p2_bsdtar(p, n, c, "sync"),
                        lambda c, p=package, n=names: bench.p2_bsdtar(p, n, c, "fsync"),
                        warm_up=warm_up)
                    row = ratio_row("P2 installation, %s" % label, a, b, 1.0)
                    row["peer"] += " (bsdtar, then sync)"
                    yield row
                    row = ratio_row("P2 installation, %s, against fsync of each file" % label,
                                    a, c, 1.2)
                    row["peer"] += " (bsdtar, then fsync of each file and the folder)"
                    yield row

            def p3():
                print("P3 memory…", file=sys.stderr, flush=True)
                server.offer(one_entry)
                a, b = interleaved(
                    rounds["P3"],
                    lambda c: bench.whole_run(INSTALLED_VERSION, True, one_entry, memory=True),
                    lambda c: bench.whole_run(OFFERED_VERSION, False, one_entry, memory=True),
                    warm_up=warm_up)
                extra = [(x[1] - y[1]) / 1024 for x, y in zip(a, b)]
                med, low, high = summary(extra)
                yield {
                    "figure": "P3 peak memory, %d MiB update" % args.mib,
                    "tuvelu": "%.1f MiB" % (statistics.median(x[1] for x in a) / 1024),
                    "peer": "%.1f MiB (no-update run)" % (statistics.median(y[1] for y in b) / 1024),
                    "result": "+%.2f MiB (%.2f–%.2f)" % (med, low, high),
                    "goal": "≤ +2 MiB", "met": "yes" if med <= 2 else "no"}
                yield {
                    "figure": "whole %d MiB update run (for reference)" % args.mib,
                    "tuvelu": "%.3f s" % statistics.median(x[0].wall for x in a),
                    "peer": "—", "result": "—", "goal": "—", "met": "—"}

            def p4():
                print("P4 no-update run…", file=sys.stderr, flush=True)
                a, b = interleaved(rounds["P4"],
                                   lambda c: bench.whole_run(OFFERED_VERSION, False, one_entry)[0],
                                   lambda c: bench.p4_curl(), warm_up=warm_up)
                yield ratio_row("P4 no-update run", a, b, 1.5, unit="ms", scale=1000)

            def p6():
                print("P6 signature check…", file=sys.stderr, flush=True)
                signed, signed_bytes, signature, public_key = make_signed(work, one_entry)
                a, b = interleaved(
                    rounds["P6"], lambda c: bench.p6_check(signed, public_key, c),
                    lambda c: bench.p6_openssl(signed_bytes, signature, public_key, c),
                    warm_up=warm_up)
                row = ratio_row("P6 signature and version check, %d MiB" % args.mib,
                                [x[0] for x in a], [y[0] for y in b], 1.0)
                row["peer"] += ", peak %.1f MiB (openssl dgst -verify)" % (
                    statistics.median(y[1] for y in b) / 1024)
                row["tuvelu"] += ", peak %.1f MiB" % (statistics.median(x[1] for x in a) / 1024)
                yield row
                check_time = statistics.median(x[0].wall for x in a)
                with zipfile.ZipFile(signed) as archive:
                    names = sorted(archive.namelist())
                keyed = ["--key", public_key, "--version", OFFERED_VERSION]
                # A keyed installation records the highest version it installed.
                record = [".tuvelu-highest"]
                a, b = interleaved(
                    rounds["P6"], lambda c: bench.p2_tuvelu(signed, names, c, keyed, record),
                    lambda c: bench.p2_tuvelu(signed, names, c), warm_up=warm_up)
                extra = [x.wall - y.wall for x, y in zip(a, b)]
                med, low, high = summary(extra)
                yield {
                    "figure": "P6 installation with the key vs without, one entry",
                    "tuvelu": "%.3f s" % statistics.median(x.wall for x in a),
                    "peer": "%.3f s (no key)" % statistics.median(y.wall for y in b),
                    "result": "+%.3f s (%.3f–%.3f)" % (med, low, high),
                    "goal": "≤ one check (%.3f s)" % check_time,
                    "met": "yes" if med <= check_time else "no"}

            @contextlib.contextmanager
            def wan_server(names):
                """The document root and certificate of the server at the far
                end of the emulated link (P7, P8)."""
                wan_root = testservers.publish_release(os.path.join(work, "wan-www"),
                                                       OFFERED_VERSION.encode(), b"")
                wan_certificate, wan_key = ca.issue("wan-server", names)
                package_path = os.path.join(wan_root, testservers.UPDATE_PATH.lstrip("/"),
                                            "update.zip")

                def offer(package):
                    if os.path.exists(package_path):
                        os.remove(package_path)
                    os.link(package, package_path)

                yield testservers.NginxServer, wan_certificate, wan_key, wan_root, offer

            def p7_rows():
                from wan import p7
                sizes = {int(size) for size in args.wan_mib.split(",")}
                links = {int(rtt) for rtt in args.wan_links.split(",")}
                try:
                    yield from p7.rows(work, programs, CURL_PROFILE, INSTALLED_VERSION,
                                       OFFERED_VERSION, make_packages.make_one_entry, wan_server,
                                       sizes, links, rounds["P7"])
                except p7.WanError as error:
                    raise BenchError("P7: %s" % error)

            def p8_rows():
                from wan import p7, p8
                links = {int(rtt) for rtt in args.p8_links.split(",")}
                measured = args.p8_runs.split(",")
                try:
                    yield from p8.rows(work, programs, make_packages.make_release_pair, wan_server,
                                       args.smoke, links,
                                       [m for m in p8.METHODS if m in measured],
                                       "bsdiff" in measured, INSTALLED_VERSION, OFFERED_VERSION)
                except (p7.WanError, p8.P8Error) as error:
                    raise BenchError("P8: %s" % error)

            figures = (("P1", p1), ("P2", p2), ("P3", p3), ("P4", p4), ("P6", p6),
                       ("P7", p7_rows), ("P8", p8_rows))
            for name, figure in figures:
                if name in only:
                    report.measure(name, figure())

    if "P5" in only:
        def p5():
            yield from p5_rows(find_release_exe(args.release_exe))
        report.measure("P5", p5())
    load_after = os.getloadavg()

    header = ("Measured %s on %s; %s; load average %.2f before, %.2f after."
              % (datetime.date.today().isoformat(), machine(),
                 "smoke run: tiny packages, one round, no goal judged" if args.smoke else
                 "rounds " + ", ".join("%s %d" % kv for kv in sorted(rounds.items())
                                       if kv[0] in only),
                 load_before[0], load_after[0]))
    text = (header + "\n\n" + TABLE_HEAD + "\n" + "\n".join(table_line(r) for r in report.rows)
            + "\n")
    print("\n" + text)
    os.makedirs(args.build, exist_ok=True)
    with open(os.path.join(args.build, "bench-results.md"), "w") as out:
        out.write(text)
    if report.failures:
        sys.exit("bench: %d figure(s) could not be measured: %s"
                 % (len(report.failures), ", ".join(f for f, _ in report.failures)))


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        sys.exit("bench: %s" % error)
