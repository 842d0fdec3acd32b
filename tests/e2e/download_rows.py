"""Answers to the package download that a server must not be able to turn
into unbounded memory, a wrong package or a run that never ends. The POSIX
end-to-end tests and the Wine tests run the same rows against the fault
server, each as a whole update run of the real updater.

A row plans the fault server's answers to the package's requests and says
how the run ends and which requests reach the server. The first two rows are
what a well-behaved server gives (the second with one dropped connection, as
a retried attempt costs some memory of its own: under Wine up to 1.5 MiB for
the retry text and a further connection); the peak memory of every row must
stay within 1 MiB of the larger of theirs. The package is made by
the test (``package``, three pieces of 524288 bytes: the last one shorter);
``other`` is a different package of another size.
"""

import dataclasses

import testservers as ts

CHUNK = 524288
# Far beyond a piece: held whole, it would show in the peak memory many times
# over the 1 MiB the rows allow.
FLOOD = 64 << 20
# Bytes a second: 75 bytes in 30 s, under the floor of 1024.
TRICKLE_RATE = 2.5


@dataclasses.dataclass
class Row:
    name: str
    plan: list        # actions for the package's requests, in order
    completes: bool   # True: the update is installed; False: the download failure
    log: list         # [(method, range, action)] of the package's requests
    reference: bool = False  # a well-behaved server: the memory reference


def piece_ranges(size):
    return ["bytes=%d-%d" % (start, min(start + CHUNK, size) - 1) for start in range(0, size, CHUNK)]


def rows(package, other):
    size = len(package)
    first, second, third = piece_ranges(size)
    probe = ("HEAD", "bytes=0-", "serve")
    return [
        Row("normal update", [], True,
            [probe, ("GET", first, "serve"), ("GET", second, "serve"), ("GET", third, "serve")],
            reference=True),
        Row("a dropped connection, retried", [ts.serve(), ts.drop()], True,
            [probe, ("GET", first, "drop"), ("GET", first, "serve"), ("GET", second, "serve"),
             ("GET", third, "serve")], reference=True),
        Row("pieces answered 200 with a large body",
            [ts.serve()] + [ts.flood(200, FLOOD)] * 3, False,
            [probe] + [("GET", first, "flood")] * 3),
        Row("206 longer than asked", [ts.serve(), ts.flood(206, FLOOD), ts.to_end()], True,
            [probe, ("GET", first, "flood"), ("GET", second, "to_end"), ("GET", third, "serve")]),
        Row("206 from the wrong offset", [ts.serve(), ts.wrong_offset(1000)], True,
            [probe, ("GET", first, "wrong_offset"), ("GET", first, "serve"),
             ("GET", second, "serve"), ("GET", third, "serve")]),
        Row("package replaced between pieces",
            [ts.serve(), ts.serve(), ts.replace_object(other)], False,
            [probe, ("GET", first, "serve")] + [
                ("GET", second, action) for action in ("replace_object", "serve", "serve")]),
        Row("trickle", [ts.serve(), ts.trickle(TRICKLE_RATE)], True,
            [probe, ("GET", first, "trickle"), ("GET", first, "serve"),
             ("GET", second, "serve"), ("GET", third, "serve")]),
    ]


def package_log(server):
    return [(r.method, r.header("Range"), r.action) for r in server.requests_for(ts.PACKAGE_PATH)]


def trickle_seconds(server):
    """How long the trickled answers lasted, from request to the client's
    going away."""
    return [r.ended - r.arrived for r in server.requests_for(ts.PACKAGE_PATH)
            if r.action == "trickle"]
