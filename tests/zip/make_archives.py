#!/usr/bin/env python3
"""Makes the ZIP archives the reader's tests read back, each with an
independent tool, from one source tree.

usage: make_archives.py OUTPUT_DIR [--small]

For every archive NAME.zip it writes NAME.expected:
  expect KIND        a property the archive must show (the tool really did it):
                     stored, deflated, descriptor, utf8-flag, legacy-name
  D <hex name>       a directory entry, name in UTF-8 as the reader must report it
  F <hex name> <hex path>
                     a file entry and the file (relative to OUTPUT_DIR, UTF-8)
                     holding its expected content

--small keeps every file small, for a fuzzing seed corpus.
"""

import os
import random
import shutil
import subprocess
import sys
import zipfile

# Names as an update package may carry them: Spanish text, spaces, a currency
# sign, an empty file, nested and empty folders.
TEXT_FILES = {
    "ver.info": b"2.5.0\r\n",
    "\u00f1and\u00fa \u20ac.txt": "Ca\u00f1\u00f3n del r\u00edo\n".encode("utf-8"),
    "datos/informe a\u00f1o.csv": b"mes;importe\r\nenero;12,50\r\n" * 40,
    "datos/sub/nota.txt": b"nota\n",
    "vac\u00edo.txt": b"",
}
EMPTY_DIRS = ["vac\u00eda"]
TOOL_ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", TZ="UTC")


def make_tree(source, small):
    if os.path.exists(source):
        shutil.rmtree(source)
    os.makedirs(source)
    rng = random.Random(20240611)
    files = dict(TEXT_FILES)
    # Incompressible: makes deflating tools store it or emit stored blocks.
    files["tuvel.exe"] = rng.randbytes(3000 if small else 3 * 1024 * 1024 + 517)
    # Compressible and large: many output buffers per input buffer.
    line = b"Tuvel - Instalando actualizaciones 0123456789\n"
    files["repetido.txt"] = line * ((6000 if small else 5 * 1024 * 1024) // len(line))
    for name, content in files.items():
        path = os.path.join(source, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
    for name in EMPTY_DIRS:
        os.makedirs(os.path.join(source, name))


def walk(source):
    """(archive name, is_directory) for everything in the tree, sorted."""
    found = []
    for root, dirs, files in os.walk(source):
        relative = os.path.relpath(root, source)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        found += [(prefix + d + "/", True) for d in dirs]
        found += [(prefix + f, False) for f in files]
    return sorted(found)


def top_level(source):
    return sorted(os.listdir(source))


def write_expected(out_dir, archive, entries, expect, name_as_read=lambda n: n):
    with open(os.path.join(out_dir, archive + ".expected"), "w", encoding="ascii") as f:
        for kind in expect:
            f.write("expect %s\n" % kind)
        for name, is_dir in entries:
            hex_name = name_as_read(name).encode("utf-8").hex()
            if is_dir:
                f.write("D %s\n" % hex_name)
            else:
                f.write("F %s %s\n" % (hex_name, ("source/" + name).encode("utf-8").hex()))


def python_archive(path, source, entries, compression, seekable=True):
    class Unseekable:
        """A write-only stream: zipfile must write data descriptors."""

        def __init__(self, raw):
            self.raw = raw

        def write(self, data):
            return self.raw.write(data)

        def flush(self):
            self.raw.flush()

    with open(path, "wb") as raw:
        target = raw if seekable else Unseekable(raw)
        with zipfile.ZipFile(target, "w", compression) as archive:
            for name, _ in entries:
                archive.write(os.path.join(source, name), name)


def legacy_name_archive(path, out_dir):
    """Names stored in code page 437 without the UTF-8 flag. zipfile always
    flags non-ASCII names, so the archive is written with placeholder names of
    the same length, which are then replaced by the legacy bytes."""
    legacy = [
        bytes(range(0x80, 0x100)) + b".txt",  # every non-ASCII code point
        b"ma\xa4ana/",                          # a folder
        b"ma\xa4ana/a\x84o.txt",
    ]
    placeholders = [bytes([ord("A") + i]) * len(n) for i, n in enumerate(legacy)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for placeholder, raw in zip(placeholders, legacy):
            archive.writestr(placeholder.decode("ascii"), b"" if raw.endswith(b"/") else raw)
    with open(path, "rb") as f:
        data = f.read()
    for placeholder, raw in zip(placeholders, legacy):
        assert data.count(placeholder) == 2, "placeholder must appear in both headers"
        data = data.replace(placeholder, raw)
    with open(path, "wb") as f:
        f.write(data)
    os.makedirs(os.path.join(out_dir, "legacy"), exist_ok=True)
    with open(os.path.join(out_dir, "legacy_names.expected"), "w", encoding="ascii") as f:
        f.write("expect legacy-name\nexpect deflated\n")
        for index, raw in enumerate(legacy):
            hex_name = raw.decode("cp437").encode("utf-8").hex()
            if raw.endswith(b"/"):
                f.write("D %s\n" % hex_name)
                continue
            content_path = "legacy/%d" % index
            with open(os.path.join(out_dir, content_path), "wb") as content:
                content.write(raw)
            f.write("F %s %s\n" % (hex_name, content_path.encode("utf-8").hex()))


def run(command, cwd, stdout=None):
    subprocess.run(command, cwd=cwd, env=TOOL_ENV, check=True, stdout=stdout,
                   stderr=subprocess.PIPE)


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--small"):
        sys.exit(__doc__)
    out_dir = os.path.abspath(sys.argv[1])
    small = len(sys.argv) == 3
    os.makedirs(out_dir, exist_ok=True)
    for name in os.listdir(out_dir):
        if name.endswith((".zip", ".expected")):
            os.remove(os.path.join(out_dir, name))
    source = os.path.join(out_dir, "source")
    make_tree(source, small)
    entries = walk(source)
    utf8 = ["utf8-flag"]

    def out(name):
        return os.path.join(out_dir, name + ".zip")

    python_archive(out("python_stored"), source, entries, zipfile.ZIP_STORED)
    write_expected(out_dir, "python_stored", entries, ["stored"] + utf8)
    python_archive(out("python_deflated"), source, entries, zipfile.ZIP_DEFLATED)
    write_expected(out_dir, "python_deflated", entries, ["deflated"] + utf8)
    python_archive(out("python_streamed"), source, entries, zipfile.ZIP_DEFLATED, seekable=False)
    write_expected(out_dir, "python_streamed", entries, ["deflated", "descriptor"] + utf8)

    # Info-ZIP zip stores the UTF-8 bytes of the file system's names without
    # the UTF-8 flag, so the archive declares them code page 437.
    def as_cp437(name):
        return name.encode("utf-8").decode("cp437")

    run(["zip", "-q", "-r", "-X", out("infozip"), "."], cwd=source)
    write_expected(out_dir, "infozip", entries, ["stored", "deflated", "legacy-name"], as_cp437)
    with open(out("infozip_streamed"), "wb") as f:
        # Written to a pipe, zip cannot seek back and writes data descriptors.
        pipe = subprocess.Popen(["zip", "-q", "-r", "-X", "-", "."], cwd=source, env=TOOL_ENV,
                                stdout=subprocess.PIPE)
        shutil.copyfileobj(pipe.stdout, f)
        if pipe.wait() != 0:
            sys.exit("zip to a pipe failed")
    write_expected(out_dir, "infozip_streamed", entries, ["deflated", "descriptor", "legacy-name"],
                   as_cp437)

    run(["bsdtar", "--format", "zip", "-cf", out("bsdtar")] + top_level(source), cwd=source)
    write_expected(out_dir, "bsdtar", entries, ["deflated", "descriptor"] + utf8)
    run(["bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf",
         out("bsdtar_stored")] + top_level(source), cwd=source)
    write_expected(out_dir, "bsdtar_stored", entries, ["stored", "descriptor"] + utf8)

    run(["7z", "a", "-tzip", "-bd", out("7z")] + top_level(source), cwd=source,
        stdout=subprocess.DEVNULL)
    write_expected(out_dir, "7z", entries, ["stored", "deflated"] + utf8)
    run(["7z", "a", "-tzip", "-mx=0", "-bd", out("7z_stored")] + top_level(source), cwd=source,
        stdout=subprocess.DEVNULL)
    write_expected(out_dir, "7z_stored", entries, ["stored"] + utf8)

    legacy_name_archive(out("legacy_names"), out_dir)

    with zipfile.ZipFile(out("empty"), "w"):
        pass
    write_expected(out_dir, "empty", [], [])


if __name__ == "__main__":
    main()
