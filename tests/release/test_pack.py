"""tuvelu-release pack, through the built executable: what it refuses, what
it writes, that the same release gives the same bytes, and that independent
ZIP tools (Python's zipfile, bsdtar, 7z) read its packages back exactly.

The project's own reader reads them in the ZIP tests (zip_writer_test.cpp)
and in the end-to-end tests, where the updater installs them.
"""

import hashlib
import io
import os
import random
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

TOOL = os.environ.get("TUVELU_RELEASE_TOOL", "")

# A release as an engineer would have it: the main program, a large
# incompressible file, a large compressible one, an empty file, and names
# with characters outside ASCII.
RELEASE = {
    "tuvel.exe": random.Random(7).randbytes(1_300_000),
    "manual.txt": b"Tuvel - Instalando actualizaciones 0123456789\n" * 120_000,
    "l\u00e9ame.txt": "Versi\u00f3n 2.0 \u2014 \u00f1and\u00fa\n".encode("utf-8"),
    "\u20ac precio.csv": b"mes;importe\r\nenero;12,50\r\n",
    "vac\u00edo.txt": b"",
}


def write_tree(directory, files):
    os.makedirs(directory, exist_ok=True)
    for name, data in files.items():
        path = os.path.join(directory.encode(), name.encode("utf-8") if isinstance(name, str) else name)
        with open(path, "wb") as out:
            out.write(data)


def extra_fields(extra):
    """The (header ID, data) pairs of a ZIP extra field."""
    fields = []
    while len(extra) >= 4:
        kind, size = int.from_bytes(extra[0:2], "little"), int.from_bytes(extra[2:4], "little")
        fields.append((kind, extra[4:4 + size]))
        extra = extra[4 + size:]
    return fields


def read_tree(directory):
    found = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as source:
            found[name] = source.read()
    return found


class PackTestCase(unittest.TestCase):
    def setUp(self):
        if not TOOL:
            raise unittest.SkipTest("needs TUVELU_RELEASE_TOOL (run through ctest)")
        self.work = tempfile.mkdtemp(prefix="tuvelu-pack-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def pack(self, source, version, out, *extra):
        result = subprocess.run([TOOL, "pack", source, "--version", version, "--out", out, *extra],
                                capture_output=True)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def release_dir(self, name="release", files=None):
        directory = os.path.join(self.work, name)
        write_tree(directory, RELEASE if files is None else files)
        return directory


class Refusals(PackTestCase):
    def test_refuses_with_the_reason_and_writes_nothing(self):
        base = {"tuvel.exe": b"MZ", "datos.txt": b"x"}
        # (what, version, extra arguments, files added to or replacing the
        # base (None removes one), the reason the refusal must give)
        cases = [
            ("empty version", "", [], {}, "it is empty"),
            ("line feed", "2.0\n", [], {}, "line break"),
            ("carriage return and line feed", "2.0\r\n", [], {}, "line break"),
            ("byte-order mark", "\ufeff2.0", [], {}, "byte-order mark"),
            ("leading blank", " 2.0", [], {}, "starts or ends with a blank"),
            ("trailing tab", "2.0\t", [], {}, "starts or ends with a blank"),
            ("outside ASCII", "2.0-a\u00f1o", [], {}, "outside ASCII"),
            ("control character", "2.0\x01", [], {}, "control character"),
            ("sorts before the previous as text", "1.10", ["--previous", "1.9"], {},
             "does not sort after the previous version \"1.9\""),
            ("equal to the previous", "2.0", ["--previous", "2.0"], {}, "does not sort after"),
            ("lower case sorts after upper case", "2.0-B", ["--previous", "2.0-a"], {},
             "does not sort after"),
            ("a folder", "2.0", [], {"datos": "dir"}, "is a folder"),
            ("no main program", "2.0", [], {"tuvel.exe": None}, "holds no tuvel.exe"),
            ("device name", "2.0", [], {"con.txt": b"x"}, "reserved device name"),
            ("device name with a superscript digit", "2.0", [], {"COM\u00b9.log": b"x"},
             "reserved device name"),
            ("stream name", "2.0", [], {"a:b": b"x"}, "drive letter or stream name"),
            ("forbidden character", "2.0", [], {"what?.txt": b"x"}, "character not allowed"),
            ("backslash", "2.0", [], {"..\\tuvel.exe": b"x"}, "name inside a folder"),
            ("trailing dot", "2.0", [], {"notas.": b"x"}, "trailing dot or blank"),
            ("two names for one file", "2.0", [], {"Datos.TXT": b"y"},
             "\"Datos.TXT\" and \"datos.txt\" are one file on Windows"),
            ("two names for one file beyond ASCII", "2.0", [],
             {"\u00d1and\u00fa.txt": b"1", "\u00f1AND\u00da.TXT": b"2"},
             "\"\u00d1and\u00fa.txt\" and \"\u00f1AND\u00da.TXT\" are one file on Windows"),
            ("the installer's record of the highest version", "2.0", [],
             {".Tuvelu-Highest": b"x"}, "name used by the installer"),
            ("the installer's staging name", "2.0", [], {".tuvelu-staging": b"x"},
             "name used by the installer"),
            ("the package's own name", "2.0", [], {"Update.ZIP": b"x"},
             "name used by the installer"),
            ("a name the installer sets aside", "2.0", [], {".tuvelu-staging-old-1": b"x"},
             "name used by the installer"),
            ("not valid UTF-8", "2.0", [], {b"caf\xe9.txt": b"x"}, "not valid text"),
            ("ver.info of another version", "2.0", [], {"ver.info": b"1.0"},
             "does not start with the line \"2.0\""),
            ("ver.info with a byte-order mark", "2.0", [], {"ver.info": b"\xef\xbb\xbf2.0"},
             "does not start with the line"),
            ("ver.info whose line ends in a line feed", "2.0", [], {"ver.info": b"2.0\n"},
             "does not start with the line"),
            ("empty ver.info", "2.0", [], {"ver.info": b""}, "does not start with the line"),
            ("a FIFO", "2.0", [], {"cola": "fifo"}, "is not a plain file"),
            ("a link to a file", "2.0", [], {"enlace.dll": "link"}, "is a link"),
        ]
        for what, version, extra, changes, reason in cases:
            with self.subTest(what):
                directory = os.path.join(self.work, "case-%d" % cases.index(
                    (what, version, extra, changes, reason)))
                files = dict(base)
                for name, data in changes.items():
                    if data is None:
                        files.pop(name)
                    elif not isinstance(data, bytes):
                        continue
                    else:
                        files[name] = data
                write_tree(directory, files)
                for name, data in changes.items():
                    if data == "dir":
                        os.mkdir(os.path.join(directory, name))
                    elif data == "fifo":
                        os.mkfifo(os.path.join(directory, name))
                    elif data == "link":
                        os.symlink(os.path.join(directory, "datos.txt"), os.path.join(directory, name))
                out = os.path.join(directory + "-out")
                status, stdout, stderr = self.pack(directory, version, out, *extra)
                self.assertEqual(status, 1, stderr)
                self.assertIn("refused: ", stderr)
                self.assertIn(reason, stderr)
                self.assertEqual(stdout, "")
                self.assertFalse(os.path.exists(out), "wrote %s" % os.listdir(out)
                                 if os.path.exists(out) else "")

    def test_usage_errors(self):
        directory = self.release_dir()
        inside = os.path.join(directory, "out")
        for arguments in (["pack", directory, "--version", "2.0", "--out", inside],
                          ["pack", directory, "--version", "2.0", "--out", directory],
                          ["pack", os.path.join(directory, "tuvel.exe"), "--version", "2.0",
                           "--out", "x"],
                          ["pack", os.path.join(self.work, "missing"), "--version", "2.0",
                           "--out", "x"],
                          ["check", "https://localhost", "--release", directory + "-missing"],
                          ["check", "https://localhost", "--highest", "2.0"],["pack", directory, "--version", "2.0"],
                          ["pack", "--version", "2.0", "--out", "x"],
                          ["pack", directory, "--version", "2.0", "--version", "2.1", "--out", "x"],
                          ["pack", directory, "--out", "x", "--version"],
                          ["check", "http://localhost"],
                          ["check", "https://localhost/tuvel-setup"],
                          ["check", "https://user@localhost"],
                          ["publish"], []):
            with self.subTest(arguments=arguments):
                result = subprocess.run([TOOL, *arguments], capture_output=True, cwd=self.work)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"usage: tuvelu-release", result.stderr)
                # One line, then the usage of that subcommand alone.
                lines = result.stderr.decode().split("\n")
                self.assertTrue(lines[0].startswith("tuvelu-release: "), lines)
                if arguments and arguments[0] in ("pack", "check"):
                    self.assertTrue(lines[1].startswith("usage: tuvelu-release " + arguments[0]), lines)
                    self.assertNotIn("keygen", result.stderr.decode())
                self.assertFalse(os.path.exists(inside))

    def test_help_for_both_subcommands(self):
        for arguments, heading in ((["--help"], b"pack"), (["pack", "--help"], b"Refuses"),
                                   (["check", "--help"], b"size probe")):
            with self.subTest(arguments=arguments):
                result = subprocess.run([TOOL, *arguments], capture_output=True)
                self.assertEqual(result.returncode, 0)
                self.assertIn(heading, result.stdout)


class Packing(PackTestCase):
    def test_writes_the_package_and_the_version_file(self):
        directory = self.release_dir()
        out = os.path.join(self.work, "out")
        status, stdout, stderr = self.pack(directory, "2.0", out, "--previous", "1.9")
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr, "")
        self.assertEqual(sorted(os.listdir(out)), ["update.zip", "ver.info"])
        with open(os.path.join(out, "ver.info"), "rb") as version:
            self.assertEqual(version.read(), b"2.0")
        with zipfile.ZipFile(os.path.join(out, "update.zip")) as archive:
            self.assertIsNone(archive.testzip())
            infos = archive.infolist()
            self.assertEqual([info.filename for info in infos],
                             sorted(list(RELEASE) + ["ver.info"], key=lambda n: n.encode()))
            for info in infos:
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(bool(info.flag_bits & 0x800), not info.filename.isascii(),
                                 info.filename)
                expected = b"2.0" if info.filename == "ver.info" else RELEASE[info.filename]
                self.assertEqual(archive.read(info), expected, info.filename)
        # One summary line, not a line per file; --verbose lists them.
        self.assertRegex(stdout, r"^packed 6 files into .*update\.zip \(\d+ bytes\) and wrote ")
        self.assertNotIn("manual.txt", stdout)
        status, stdout, stderr = self.pack(directory, "2.0", out, "--verbose")
        self.assertEqual(status, 0, stderr)
        self.assertIn("  manual.txt\n", stdout)
        self.assertIn("ver.info  (made, holding the version)", stdout)

    def test_keeps_a_ver_info_whose_first_line_is_the_version(self):
        directory = self.release_dir(files={"tuvel.exe": b"MZ", "VER.INFO": b"2.0\r\nnotas\r\n"})
        out = os.path.join(self.work, "out")
        status, _, stderr = self.pack(directory, "2.0", out)
        self.assertEqual(status, 0, stderr)
        with zipfile.ZipFile(os.path.join(out, "update.zip")) as archive:
            self.assertEqual(archive.namelist(), ["VER.INFO", "tuvel.exe"])
            self.assertEqual(archive.read("VER.INFO"), b"2.0\r\nnotas\r\n")

    def test_warns_when_text_order_and_numbers_disagree(self):
        directory = self.release_dir(files={"tuvel.exe": b"MZ"})
        status, _, stderr = self.pack(directory, "1.9", os.path.join(self.work, "out"),
                                      "--previous", "1.10")
        self.assertEqual(status, 0, stderr)
        self.assertIn("warning: read as numbers, \"1.9\" is older than \"1.10\"", stderr)

    def test_packs_names_shaped_like_short_names_with_a_warning(self):
        directory = self.release_dir(files={"tuvel.exe": b"MZ", "LOG~1.TXT": b"registro",
                                            "TUVEL~A.EXE": b"x"})
        out = os.path.join(self.work, "out")
        status, _, stderr = self.pack(directory, "2.0", out)
        self.assertEqual(status, 0, stderr)
        self.assertIn("warning: entry \"LOG~1.TXT\" is shaped like a short (8.3) name", stderr)
        self.assertEqual(stderr.count("warning:"), 1, stderr)  # "~A" is no short name's shape
        with zipfile.ZipFile(os.path.join(out, "update.zip")) as archive:
            self.assertEqual(archive.read("LOG~1.TXT"), b"registro")

    def test_replaces_an_earlier_release_in_out(self):
        directory = self.release_dir()
        out = os.path.join(self.work, "out")
        write_tree(out, {"update.zip": b"old", "ver.info": b"1.0", "notas.txt": b"keep"})
        status, _, stderr = self.pack(directory, "2.0", out)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(sorted(os.listdir(out)), ["notas.txt", "update.zip", "ver.info"])
        self.assertEqual(read_tree(out)["ver.info"], b"2.0")

    def test_the_same_release_gives_the_same_bytes(self):
        first = self.release_dir("first")
        # The same files written in another order, at other times, with
        # other permissions.
        second = os.path.join(self.work, "second")
        os.makedirs(second)
        for name in reversed(list(RELEASE)):
            write_tree(second, {name: RELEASE[name]})
            os.utime(os.path.join(second, name), (1_000_000_000, 1_000_000_000))
            os.chmod(os.path.join(second, name), stat.S_IRUSR)
        outputs = []
        for directory, out in ((first, "out1"), (second, "out2"), (first, "out3")):
            status, _, stderr = self.pack(directory, "2.0", os.path.join(self.work, out))
            self.assertEqual(status, 0, stderr)
            outputs.append(read_tree(os.path.join(self.work, out)))
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])
        # A different version is a different package.
        self.pack(first, "2.1", os.path.join(self.work, "out4"))
        self.assertNotEqual(read_tree(os.path.join(self.work, "out4"))["update.zip"],
                            outputs[0]["update.zip"])


class ReadByOtherTools(PackTestCase):
    def setUp(self):
        super().setUp()
        directory = self.release_dir()
        self.out = os.path.join(self.work, "out")
        status, _, stderr = self.pack(directory, "2.0", self.out)
        self.assertEqual(status, 0, stderr)
        self.package = os.path.join(self.out, "update.zip")
        self.expected = dict(RELEASE, **{"ver.info": b"2.0"})

    def extracted_by(self, *command):
        target = os.path.join(self.work, "extracted-" + command[0])
        os.makedirs(target)
        result = subprocess.run([*command, target], capture_output=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(result.returncode, 0, result.stderr)
        return read_tree(target)

    def test_bsdtar(self):
        if not shutil.which("bsdtar"):
            self.skipTest("bsdtar not installed")
        self.assertEqual(self.extracted_by("bsdtar", "-xf", self.package, "-C"), self.expected)

    def test_7z(self):
        if not shutil.which("7z"):
            self.skipTest("7z not installed")
        tested = subprocess.run(["7z", "t", self.package], capture_output=True)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        target = os.path.join(self.work, "extracted-7z")
        result = subprocess.run(["7z", "x", "-o" + target, self.package], capture_output=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(read_tree(target), self.expected)

    def test_python_zipfile(self):
        with zipfile.ZipFile(self.package) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual({name: archive.read(name) for name in archive.namelist()},
                             self.expected)
            # Made on Unix, ZIP format version 6.3, a plain file rw-r--r--: what
            # keeps Info-ZIP unzip from reading UTF-8 names as code page 437.
            # The central record carries the entry's SHA-256 (ID 0x7574, "tu").
            for info in archive.infolist():
                self.assertEqual((info.create_system, info.create_version), (3, 63))
                self.assertEqual(info.external_attr >> 16, 0o100644)
                self.assertEqual(extra_fields(info.extra),
                                 [(0x7574, hashlib.sha256(self.expected[info.filename]).digest())],
                                 info.filename)
        # The local headers carry no extra field: the entries' bytes are what
        # any writer makes.
        with open(self.package, "rb") as source:
            data = source.read()
        with zipfile.ZipFile(self.package) as archive:
            for info in archive.infolist():
                local = data[info.header_offset:info.header_offset + 30]
                self.assertEqual(local[:4], b"PK\x03\x04")
                self.assertEqual(int.from_bytes(local[28:30], "little"), 0, info.filename)

    def test_info_zip_unzip(self):
        if not shutil.which("unzip"):
            self.skipTest("unzip not installed")
        tested = subprocess.run(["unzip", "-t", self.package], capture_output=True)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        self.assertIn(b"No errors detected", tested.stdout)
        self.assertEqual(self.extracted_by("unzip", "-q", self.package, "-d"), self.expected)
        listed = subprocess.run(["unzip", "-Z1", self.package], capture_output=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(sorted(listed.stdout.decode("utf-8").split("\n")[:-1]),
                         sorted(self.expected))



def openssl(*arguments, data=None):
    return subprocess.run(["openssl", *arguments], input=data, capture_output=True)


class Signing(PackTestCase):
    """keygen and pack --sign: keys openssl reads, signatures openssl
    verifies over the signed bytes, written down in the README."""

    COMMENT_SIZE = 181
    PREFIX = b"tuvelu-signature/2 ecdsa-p256-sha256 "

    def keygen(self, folder="keys"):
        out = os.path.join(self.work, folder)
        result = subprocess.run([TOOL, "keygen", out], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return os.path.join(out, "publisher-private.pem"), os.path.join(out, "publisher-public.pem")

    def test_keygen_writes_a_key_pair_openssl_reads_and_never_replaces_one(self):
        old_umask = os.umask(0)
        try:
            private, public = self.keygen()
        finally:
            os.umask(old_umask)
        self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o600)
        # Nobody else may change the key the next build trusts.
        self.assertEqual(stat.S_IMODE(os.stat(public).st_mode) & 0o022, 0)
        self.assertEqual(openssl("pkey", "-in", private, "-check", "-noout").returncode, 0)
        derived = openssl("pkey", "-in", private, "-pubout").stdout
        with open(public, "rb") as source:
            self.assertEqual(source.read(), derived)
        text = openssl("pkey", "-in", private, "-text", "-noout").stdout.decode()
        self.assertIn("prime256v1", text)
        with open(private, "rb") as source:
            kept = source.read()
        result = subprocess.run([TOOL, "keygen", os.path.dirname(private)], capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("never replaced", result.stderr.decode())
        with open(private, "rb") as source:
            self.assertEqual(source.read(), kept)
        self.assertNotEqual(self.keygen("other")[1], public)

    def test_signed_package_is_the_unsigned_one_plus_a_signature_openssl_verifies(self):
        private, public = self.keygen()
        source = self.release_dir()
        status, _, stderr = self.pack(source, "2.0", os.path.join(self.work, "plain"))
        self.assertEqual(status, 0, stderr)
        status, stdout, stderr = self.pack(source, "2.0", os.path.join(self.work, "signed"),
                                           "--sign", private)
        self.assertEqual(status, 0, stderr)
        self.assertIn("signed", stdout)
        plain = read_tree(os.path.join(self.work, "plain"))["update.zip"]
        signed_tree = read_tree(os.path.join(self.work, "signed"))
        self.assertEqual(sorted(signed_tree), ["update.zip", "ver.info"])
        signed = signed_tree["update.zip"]
        self.assertEqual(len(signed), len(plain) + self.COMMENT_SIZE)
        self.assertEqual(signed[:len(plain) - 2], plain[:-2])
        self.assertEqual(signed[len(plain) - 2:len(plain)], self.COMMENT_SIZE.to_bytes(2, "little"))
        comment = signed[len(plain):]
        self.assertTrue(comment.startswith(self.PREFIX), comment)
        der = bytes.fromhex(comment[len(self.PREFIX):].decode().rstrip(" "))

        # Version 2 signs the central directory and the end record: the
        # tail from the directory's offset, as the end record gives it.
        directory = int.from_bytes(plain[-6:-2], "little")
        self.assertEqual(directory + int.from_bytes(plain[-10:-6], "little"), len(plain) - 22)
        signed_bytes = os.path.join(self.work, "signed-bytes")
        signature = os.path.join(self.work, "signature.der")
        with open(signed_bytes, "wb") as out:
            out.write(signed[directory:len(plain)])
        with open(signature, "wb") as out:
            out.write(der)
        verified = openssl("dgst", "-sha256", "-verify", public, "-signature", signature, signed_bytes)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        _, other_public = self.keygen("other")
        self.assertNotEqual(openssl("dgst", "-sha256", "-verify", other_public, "-signature",
                                    signature, signed_bytes).returncode, 0)
        with zipfile.ZipFile(io.BytesIO(signed)) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.comment, comment)

    def test_pack_refuses_what_is_not_a_private_key_and_writes_nothing(self):
        _, public = self.keygen()
        key = lambda name: os.path.join(self.work, name)
        with open(key("garbage.pem"), "w") as out:
            out.write("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        with open(key("text.txt"), "w") as out:
            out.write("not a key\n")
        for made in (("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                      "-out", key("rsa.pem")),
                     ("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384",
                      "-out", key("p384.pem")),
                     ("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key("sec1.pem")),
                     ("pkcs8", "-topk8", "-in", key("sec1.pem"), "-out", key("encrypted.pem"),
                      "-passout", "pass:secreto")):
            self.assertEqual(openssl(*made).returncode, 0, made)
        # (key file, what the refusal says, the command it gives)
        for path, reason, command in (
                (public, "is a public key", "publisher-private.pem"),
                (key("garbage.pem"), "is not an ECDSA P-256 key", "openssl genpkey"),
                (key("rsa.pem"), "is not an ECDSA P-256 key", "openssl genpkey"),
                (key("p384.pem"), "is not an ECDSA P-256 key", "ec_paramgen_curve:P-256"),
                (key("sec1.pem"), "older EC (SEC1) format", "openssl pkcs8 -topk8 -nocrypt -in "),
                (key("encrypted.pem"), "is an encrypted key", "openssl pkey -in "),
                (key("text.txt"), "is not a PEM private key", "tuvelu-release keygen"),
                (key("missing.pem"), "cannot be read", "")):
            with self.subTest(key=os.path.basename(path)):
                out = os.path.join(self.work, "out")
                status, _, stderr = self.pack(self.release_dir("r-" + os.path.basename(path)),
                                              "2.0", out, "--sign", path)
                # An unusable argument: one line naming --sign, pack's usage.
                self.assertEqual(status, 2, stderr)
                first, usage = stderr.split("\n", 1)
                self.assertIn("--sign " + path, first)
                self.assertIn(reason, first)
                self.assertIn(command, first)
                self.assertTrue(usage.startswith("usage: tuvelu-release pack"), usage)
                self.assertFalse(os.path.exists(out))

    def test_the_closing_hint_checks_with_the_public_key(self):
        private, public = self.keygen()
        status, stdout, stderr = self.pack(self.release_dir(), "2.0",
                                           os.path.join(self.work, "out"), "--sign", private)
        self.assertEqual(status, 0, stderr)
        self.assertIn("tuvelu-release check \"$TUVELU_UPDATE_SERVER_BASE\" --release %s --key %s\n"
                      % (os.path.join(self.work, "out"), public), stdout)
        status, stdout, stderr = self.pack(self.release_dir("next"), "2.1",
                                           os.path.join(self.work, "out"), "--previous", "2.0")
        self.assertEqual(status, 0, stderr)
        self.assertIn("--release %s --installed 2.0\n" % os.path.join(self.work, "out"), stdout)


class LinksAndLeftovers(PackTestCase):
    """Links given as pack's own arguments are followed; what pack refuses
    it refuses before writing, all at once; and no failure leaves anything
    behind, a full disk included."""

    def test_links_given_as_arguments_are_followed_and_parents_made(self):
        directory = self.release_dir()
        os.symlink(directory, os.path.join(self.work, "release-link"))
        os.makedirs(os.path.join(self.work, "real-out"))
        os.symlink(os.path.join(self.work, "real-out"), os.path.join(self.work, "out-link"))
        status, _, stderr = self.pack(os.path.join(self.work, "release-link"), "2.0",
                                      os.path.join(self.work, "out-link"))
        self.assertEqual(status, 0, stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "real-out"))),
                         ["update.zip", "ver.info"])
        deep = os.path.join(self.work, "a", "b", "c")
        status, _, stderr = self.pack(directory, "2.0", deep)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(sorted(os.listdir(deep)), ["update.zip", "ver.info"])
        result = subprocess.run([TOOL, "keygen", os.path.join(self.work, "k", "l", "m")],
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_every_problem_at_once_before_anything_is_written(self):
        directory = self.release_dir(files={"tuvel.exe": b"MZ", "a.txt": b"1", "A.TXT": b"2",
                                            "con.txt": b"3"})
        os.mkdir(os.path.join(directory, "sub"))
        with open(os.path.join(directory, "huge.bin"), "wb") as huge:
            huge.truncate(4 * 1024 ** 3)  # sparse: its size is known at once
        out = os.path.join(self.work, "x", "out")
        status, _, stderr = self.pack(directory, "2.0", out)
        self.assertEqual(status, 1, stderr)
        for reason in ("4 problems, nothing written", "sub is a folder", "huge.bin has 4294967296 bytes",
                       "\"A.TXT\" and \"a.txt\" are one file", "\"con.txt\" refused"):
            self.assertIn(reason, stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "x")))

    def test_too_many_files(self):
        directory = self.release_dir(files={"tuvel.exe": b"MZ"})
        for i in range(65534):
            open(os.path.join(directory, "%05d" % i), "wb").close()
        out = os.path.join(self.work, "out")
        status, _, stderr = self.pack(directory, "2.0", out)
        self.assertEqual(status, 1, stderr)
        self.assertIn("holds 65536 files with ver.info: a package holds at most 65534", stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_full_disk_leaves_nothing_behind(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        small = os.path.join(self.work, "small")
        os.makedirs(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small], check=True)
        self.addCleanup(subprocess.run, ["umount", small])
        # (what, the release's incompressible bytes, OUT under the tmpfs)
        for what, size, out in (("full at the version file, the package written", 262_144 - 1000, "v"),
                                ("full at the package", 600_000, "p/q"),
                                ("full at once", 600_000, "out"),
                                ("fits", 100_000, "fits")):
            with self.subTest(what):
                directory = self.release_dir("r-" + out.replace("/", "-"), files={
                    "tuvel.exe": b"MZ", "datos.bin": random.Random(3).randbytes(size)})
                status, _, stderr = self.pack(directory, "2.0", os.path.join(small, out))
                if what == "fits":
                    self.assertEqual(status, 0, stderr)
                    continue
                self.assertEqual(status, 3, stderr)  # the tool's own failure
                self.assertIn("No space left on device", stderr)
                self.assertIn("ver.info.part" if what.startswith("full at the version") else
                              "update.zip.part", stderr)
                self.assertEqual(os.listdir(small), [] if what != "fits" else ["fits"])


if __name__ == "__main__":
    unittest.main()
