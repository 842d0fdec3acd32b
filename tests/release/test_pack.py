"""tuvelu-release pack, through the built executable: what it refuses, what
it writes, that the same release gives the same bytes, and that independent
ZIP tools (Python's zipfile, bsdtar, 7z) read its packages back exactly.

The project's own reader reads them in the ZIP tests (zip_writer_test.cpp)
and in the end-to-end tests, where the updater installs them.
"""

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
            ("two names for one file", "2.0", [], {"Datos.TXT": b"y"}, "named twice"),
            ("two names for one file beyond ASCII", "2.0", [],
             {"\u00d1and\u00fa.txt": b"1", "\u00f1AND\u00da.TXT": b"2"}, "named twice"),
            ("the installer's staging name", "2.0", [], {".tuvelu-staging": b"x"},
             "name used by the installer"),
            ("the package's own name", "2.0", [], {"Update.ZIP": b"x"},
             "name used by the installer"),
            ("a name the installer sets aside", "2.0", [], {".tuvelu-staging-old-1": b"x"},
             "name used by the installer"),
            ("shaped like a short 8.3 name", "2.0", [], {"TUVEL~1.EXE": b"x"},
             "short (8.3) name"),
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
        for arguments in (["pack", directory, "--version", "2.0"],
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



def openssl(*arguments, data=None):
    return subprocess.run(["openssl", *arguments], input=data, capture_output=True)


class Signing(PackTestCase):
    """keygen and pack --sign: keys openssl reads, signatures openssl
    verifies over the signed bytes, written down in the README."""

    COMMENT_SIZE = 181
    PREFIX = b"tuvelu-signature/1 ecdsa-p256-sha256 "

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

        signed_bytes = os.path.join(self.work, "signed-bytes")
        signature = os.path.join(self.work, "signature.der")
        with open(signed_bytes, "wb") as out:
            out.write(signed[:len(plain)])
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
        garbage = os.path.join(self.work, "garbage.pem")
        with open(garbage, "w") as out:
            out.write("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        rsa = os.path.join(self.work, "rsa.pem")
        self.assertEqual(openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                 "-out", rsa).returncode, 0)
        for key in (public, garbage, rsa):
            with self.subTest(key=os.path.basename(key)):
                out = os.path.join(self.work, "out")
                status, _, stderr = self.pack(self.release_dir("r-" + os.path.basename(key)),
                                              "2.0", out, "--sign", key)
                self.assertEqual(status, 1, stderr)
                self.assertIn("is not a PEM private key", stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
