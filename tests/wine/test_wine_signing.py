"""The Windows release tool's signing under wine64: `tuvelu-release keygen`
and `pack --sign` with CNG make keys that openssl reads and signatures that
`openssl dgst -sha256 -verify` accepts over the signed bytes.

Environment (set by tests/wine/wine.cmake): TUVELU_WINE_RELEASE_TOOL (the
x86_64 tuvelu-release.exe) and TUVELU_WINE_PROBE (a program kept running in
the prefix).
"""

import os
import shutil
import subprocess
import unittest

from winesession import WineSession

COMMENT_SIZE = 181
# pack --sign signs the central directory and the end record (version 2).
PREFIX = b"tuvelu-signature/2 ecdsa-p256-sha256 "


def openssl(*arguments):
    return subprocess.run(["openssl", *arguments], capture_output=True)


class WindowsSigning(unittest.TestCase):
    def setUp(self):
        for name in ("TUVELU_WINE_RELEASE_TOOL", "TUVELU_WINE_PROBE"):
            if not os.environ.get(name):
                self.skipTest(f"{name} is not set; run these tests through ctest")
        self.session = WineSession().__enter__()
        self.addCleanup(self.session.__exit__, None, None, None)
        self.session.start(os.environ["TUVELU_WINE_PROBE"])
        self.work = self.session.drive_c / "firma de prueba"
        self.work.mkdir()
        self.tool = self.work / "tuvelu-release.exe"
        shutil.copy2(os.environ["TUVELU_WINE_RELEASE_TOOL"], self.tool)

    def tool_run(self, *arguments):
        result = self.session.run(self.tool, *arguments, timeout=120, cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_keys_and_signatures_made_with_cng_work_with_openssl(self):
        self.tool_run("keygen", "claves")
        private = self.work / "claves" / "publisher-private.pem"
        public = self.work / "claves" / "publisher-public.pem"
        self.assertEqual(openssl("pkey", "-in", str(private), "-check", "-noout").returncode, 0)
        self.assertEqual(openssl("pkey", "-in", str(private), "-pubout").stdout, public.read_bytes())

        release = self.work / "version"
        release.mkdir()
        (release / "tuvel.exe").write_bytes(b"MZ stand-in")
        self.tool_run("pack", "version", "--version", "2.0", "--out", "salida", "--sign",
                      "claves\\publisher-private.pem")
        package = (self.work / "salida" / "update.zip").read_bytes()
        comment = package[-COMMENT_SIZE:]
        self.assertTrue(comment.startswith(PREFIX), comment)
        signed_bytes = self.work / "signed-bytes"
        signature = self.work / "signature.der"
        # The end record (22 bytes before the comment) holds the directory's
        # offset at its 16th byte.
        directory = int.from_bytes(package[-COMMENT_SIZE - 6:-COMMENT_SIZE - 2], "little")
        signed_bytes.write_bytes(package[directory:-COMMENT_SIZE])
        signature.write_bytes(bytes.fromhex(comment[len(PREFIX):].decode().rstrip(" ")))
        verified = openssl("dgst", "-sha256", "-verify", str(public), "-signature",
                           str(signature), str(signed_bytes))
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)


if __name__ == "__main__":
    unittest.main()
