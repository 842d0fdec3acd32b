"""The 32-bit release executable, inspected without running it.

The kernel here cannot run 32-bit Windows programs, so the release build is
read as a file: a PE32 image for i386 in the GUI subsystem that imports only
DLLs every Windows system has, with its manifest, icon group and version
information in the resources.

Environment: TUVELU_RELEASE_EXE, the i686 tuvelu.exe or a build directory
that holds it (set by tests/wine/wine.cmake).
"""

import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
SPANISH_SPAIN = 0x0C0A


def _size_limit(name):
    """A limit of resources/size-limits.txt, which the benchmark reads too."""
    limits = Path(__file__).resolve().parents[2] / "resources" / "size-limits.txt"
    for line in limits.read_text().splitlines():
        if line.strip() and not line.startswith("#") and line.split()[0] == name:
            return int(line.split()[1])
    raise LookupError("no limit %r in %s" % (name, limits))


# Code and data of the release: everything in the file but the resource
# section, whose icon group alone is some 405 KB. The installation's field
# proofing (durable writes, content checks, a link-safe folder walk, long
# paths, the rollback record) took it from 238 KB to 268 KB; the single
# instance per folder identity, the short-name and file-identity checks and
# the grouped commit to 276 KB.
CODE_AND_DATA_LIMIT = _size_limit("code_and_data")

# DLLs that ship with every supported Windows; anything else (a compiler's
# runtime, zlib) would have to travel with the executable.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "dwmapi.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
    "ntdll.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "uxtheme.dll", "winhttp.dll", "version.dll", "ws2_32.dll", "bcrypt.dll", "crypt32.dll",
}


class PeImage:
    """The few parts of a PE file that the release checks read."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + (96 if self.magic == PE32_MAGIC else 112)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(16)]
        self.sections = []
        self.raw_sizes = {}
        table = optional + optional_size
        for i in range(sections):
            name, virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
                "<8sIIII", data, table + 40 * i)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))
            self.raw_sizes[name.rstrip(b"\0").decode("ascii")] = raw_size

    def offset(self, rva):
        for virtual_address, size, raw_pointer in self.sections:
            if virtual_address <= rva < virtual_address + size:
                return rva - virtual_address + raw_pointer
        raise ValueError(f"RVA {rva:#x} in no section")

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        rva, size = self.directories[1]
        names = []
        if not size:
            return names
        position = self.offset(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, position)
            if not any(descriptor):
                return names
            names.append(self.c_string(descriptor[3]))
            position += 20

    def resources(self):
        """{(type, name, language): bytes} for every resource; names that are
        strings come out as strings."""
        rva, size = self.directories[2]
        if not size:
            return {}
        base = self.offset(rva)
        found = {}

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    key = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield key, target

        for kind, kind_target in entries(0):
            for name, name_target in entries(kind_target & 0x7FFFFFFF):
                for language, data_entry in entries(name_target & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + data_entry)
                    start = self.offset(data_rva)
                    found[(kind, name, language)] = self.data[start:start + data_size]
        return found


def locate_release(path):
    if path.is_file():
        return path
    found = sorted(path.rglob("tuvelu.exe")) if path.is_dir() else []
    if not found:
        raise unittest.SkipTest(f"no tuvelu.exe at {path}")
    return found[0]


def version_strings(block):
    """The string values of a VS_VERSIONINFO block by key, the key of its
    string table (language and code page) under "table", and the language
    and code page pairs of its translation list under "translation"."""
    values = {}

    def walk(position, end, parent):
        while position < end:
            length, value_length, kind = struct.unpack_from("<HHH", block, position)
            if length == 0:
                return
            key_end = position + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[position + 6:key_end].decode("utf-16-le")
            value_start = (key_end + 2 + 3) & ~3
            value_bytes = value_length * (2 if kind == 1 else 1)
            value = block[value_start:value_start + value_bytes]
            if parent == "StringFileInfo":
                values["table"] = key
            if parent == values.get("table") and kind == 1:
                values[key] = value.decode("utf-16-le").rstrip("\0")
            elif key == "Translation":
                values["translation"] = [struct.unpack_from("<HH", value, i)
                                         for i in range(0, len(value) - 3, 4)]
            else:
                walk((value_start + value_bytes + 3) & ~3, position + length, key)
            position = (position + length + 3) & ~3

    walk(0, len(block), None)
    return values


class ReleaseExecutableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        name = os.environ.get("TUVELU_RELEASE_EXE")
        if not name:
            raise unittest.SkipTest("TUVELU_RELEASE_EXE is not set; run these tests through ctest")
        cls.path = locate_release(Path(name))
        cls.image = PeImage(cls.path.read_bytes())
        cls.resources = cls.image.resources()
        print(f"\n{cls.path}: {cls.path.stat().st_size} bytes", flush=True)

    def resource(self, kind):
        matches = [(key, data) for key, data in self.resources.items() if key[0] == kind]
        self.assertEqual(len(matches), 1, f"resources of type {kind}: {[k for k, _ in matches]}")
        return matches[0]

    def test_32_bit_gui_image_that_imports_only_system_dlls(self):
        self.assertEqual(self.image.machine, IMAGE_FILE_MACHINE_I386)
        self.assertEqual(self.image.magic, PE32_MAGIC)
        self.assertEqual(self.image.subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI)
        imported = {name.lower() for name in self.image.imported_dlls()}
        self.assertIn("winhttp.dll", imported)
        self.assertLessEqual(imported, SYSTEM_DLLS, imported - SYSTEM_DLLS)

    def test_code_and_data_within_the_limit(self):
        code_and_data = len(self.image.data) - self.image.raw_sizes.get(".rsrc", 0)
        print(f"\ncode and data: {code_and_data} bytes, resources: "
              f"{self.image.raw_sizes.get('.rsrc', 0)} bytes", flush=True)
        self.assertLessEqual(code_and_data, CODE_AND_DATA_LIMIT)

    def test_manifest(self):
        (_, name, _), data = self.resource(RT_MANIFEST)
        self.assertEqual(name, 1, "the manifest that the loader applies at process start")
        root = ElementTree.fromstring(data)
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        identity = root.find(f"{v1}assemblyIdentity").attrib
        self.assertEqual(identity, {"type": "win32", "name": "tuvelu", "version": "1.0.0.0",
                                    "processorArchitecture": "x86"})
        dependencies = {a.attrib["name"]: a.attrib for a in root.iter(f"{v1}assemblyIdentity")
                        if a.attrib is not identity and a.attrib.get("name") != "tuvelu"}
        for name, version in [("Microsoft.Windows.Common-Controls", "6.0.0.0"),
                              ("Microsoft.Windows.GdiPlus", "1.1.0.0")]:
            self.assertEqual(dependencies[name], {
                "type": "win32", "name": name, "version": version, "processorArchitecture": "x86",
                "publicKeyToken": "6595b64144ccf1df", "language": "*"})
        level = next(root.iter(f"{v3}requestedExecutionLevel")).attrib
        self.assertEqual(level, {"level": "asInvoker", "uiAccess": "false"})
        settings = {element.tag.split("}")[1]: element.text for element in root.iter()
                    if "WindowsSettings" in element.tag}
        self.assertEqual(settings.get("gdiScaling"), "true")
        self.assertNotIn("dpiAware", settings)
        self.assertNotIn("dpiAwareness", settings)

    def test_icon_group_of_nine_32_bit_images(self):
        _, group = self.resource(RT_GROUP_ICON)
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual((reserved, kind, count), (0, 1, 9))
        images = []
        for i in range(count):
            width, height, _, _, _, bit_count, _, icon_id = struct.unpack_from(
                "<BBBBHHIH", group, 6 + 14 * i)
            data = self.resources[next(k for k in self.resources
                                       if k[0] == RT_ICON and k[1] == icon_id)]
            images.append((width or 256, height or 256, bit_count, data[:8] == b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(sorted(images), sorted(
            [(size, size, 32, False) for size in (16, 24, 32, 48, 64, 96, 128, 256)]
            + [(256, 256, 32, True)]))

    def test_version_information(self):
        (_, _, language), block = self.resource(RT_VERSION)
        self.assertEqual(language, SPANISH_SPAIN)
        fixed = block.index(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", block, fixed + 8)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls),
                         (0x00010000, 0x00000001, 0x00010000, 0x00000001), "1.0.0.1")
        strings = version_strings(block)
        self.assertEqual(strings["table"].upper(), "0C0A04B0")
        self.assertEqual(strings["translation"], [(SPANISH_SPAIN, 1200)])
        self.assertEqual({key: strings.get(key) for key in (
            "ProductName", "Comments", "InternalName", "OriginalFilename", "FileVersion")}, {
            "ProductName": "Tuvel - Instalador de actualizaciones",
            "Comments": "Instalador de actualizaciones del Sistema Tuvel",
            "InternalName": "tuvelu",
            "OriginalFilename": "tuvelu.exe",
            "FileVersion": "1.00.0001",
        })


if __name__ == "__main__":
    unittest.main()


class ReleaseToolExecutableTest(unittest.TestCase):
    """The release tool of the same i686 build, tuvelu-release.exe: a 32-bit
    console program that also needs nothing but system DLLs."""

    def test_32_bit_console_image_that_imports_only_system_dlls(self):
        name = os.environ.get("TUVELU_RELEASE_EXE")
        if not name:
            self.skipTest("TUVELU_RELEASE_EXE is not set; run these tests through ctest")
        tool = locate_release(Path(name)).parent / "tuvelu-release.exe"
        if not tool.exists():
            self.skipTest(f"no {tool}: the release was built elsewhere")
        image = PeImage(tool.read_bytes())
        self.assertEqual(image.machine, IMAGE_FILE_MACHINE_I386)
        self.assertEqual(image.magic, PE32_MAGIC)
        self.assertEqual(image.subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI)
        imported = {dll.lower() for dll in image.imported_dlls()}
        self.assertIn("winhttp.dll", imported)
        self.assertLessEqual(imported, SYSTEM_DLLS, imported - SYSTEM_DLLS)
