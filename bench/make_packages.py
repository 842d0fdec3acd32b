#!/usr/bin/env python3
"""Makes the benchmark's two update packages with Python's zipfile (deflate).

- one-entry.zip: 100 MiB of incompressible bytes in one entry, "datos.bin";
- many-files.zip: 100 MiB of compressible text in 1000 entries,
  "archivo0000.txt" to "archivo0999.txt".

Both also carry the two files a package normally brings: the new "ver.info"
and a runnable "tuvel.exe" (a copy of /bin/true, so that the hand-over of a
whole run can start it).

    python3 bench/make_packages.py DIR [--version TEXT] [--mib N]

make_release_pair() makes the two release folders of the differential
download's figure (P8), which the benchmark packs with the release tool.
"""

import argparse
import os
import random
import zipfile

MIB = 1 << 20
FILE_COUNT = 1000
STAND_IN_MAIN_PROGRAM = "/bin/true"

# Words of a business application's data files, so that the text compresses
# about as well as real data does (roughly 3:1 with deflate).
WORDS = (
    "cliente factura importe fecha pedido albarán proveedor artículo cantidad "
    "precio descuento total subtotal impuesto almacén stock referencia código "
    "dirección ciudad provincia teléfono correo pago cobro vencimiento banco "
    "cuenta saldo debe haber asiento diario mayor balance ejercicio periodo "
    "usuario empresa sucursal departamento empleado nómina contrato alta baja "
    "serie número lote caducidad unidad caja palé transporte envío entrega "
    "estado pendiente servido anulado abierto cerrado revisado aprobado"
).split()


def _text_pool(size: int, seed: int) -> bytes:
    generator = random.Random(seed)
    lines = []
    length = 0
    while length < size:
        fields = [str(generator.randrange(100000))]
        fields += generator.choices(WORDS, k=generator.randrange(4, 12))
        fields.append(f"{generator.randrange(1000000) / 100:.2f}")
        line = ";".join(fields) + "\r\n"
        lines.append(line)
        length += len(line.encode())
    return "".join(lines).encode()[:size]


def _add_common(archive: zipfile.ZipFile, version: str) -> None:
    with open(STAND_IN_MAIN_PROGRAM, "rb") as program:
        archive.writestr("tuvel.exe", program.read())
    archive.writestr("ver.info", version.encode() + b"\r\n")


def make_one_entry(path: str, total: int, version: str) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        archive.writestr("datos.bin", os.urandom(total))
        _add_common(archive, version)


def make_many_files(path: str, total: int, version: str, count: int = FILE_COUNT) -> None:
    pool = _text_pool(4 * MIB, seed=20250112)
    generator = random.Random(7)
    sizes = [total // count] * count
    sizes[-1] += total - sum(sizes)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for index, size in enumerate(sizes):
            start = generator.randrange(len(pool) - size)
            archive.writestr(f"archivo{index:04d}.txt", pool[start:start + size])
        _add_common(archive, version)


def _random_bytes(generator: random.Random, size: int) -> bytes:
    return generator.getrandbits(8 * size).to_bytes(size, "little") if size else b""


def _runnable(generator: random.Random, size: int) -> bytes:
    """A program the hand-over can start: /bin/true, followed by random bytes
    up to `size` (the loader reads only what the program headers name)."""
    with open(STAND_IN_MAIN_PROGRAM, "rb") as program:
        code = program.read()
    return code + _random_bytes(generator, max(size - len(code), 0))


def make_release_pair(directory: str, total: int, changed: int, files: int,
                      old_version: str, new_version: str) -> tuple:
    """Two release folders, DIRECTORY/old and DIRECTORY/new, of `files` files
    and `total` bytes each: "tuvel.exe" of `changed` bytes, "ver.info", five
    small text files (help and settings, 256 KiB at most, compressible) and
    data files "datos00.bin" ... of random bytes (as incompressible as the
    compressed media and binaries of a real application), "datos00.bin" of
    `changed` bytes and the others sharing the rest in sizes that differ.
    The new release changes "tuvel.exe", "datos00.bin" (each wholly new
    bytes of the same size) and "ver.info", and leaves every other file as it
    was. Returns (old folder, new folder)."""
    old, new = os.path.join(directory, "old"), os.path.join(directory, "new")
    for folder in (old, new):
        os.makedirs(folder)
    generator = random.Random(20261218)
    contents = {"tuvel.exe": _runnable(generator, changed)}
    text_count = 5
    text_size = min(256 * 1024, total // (8 * files))
    pool = _text_pool(text_count * text_size + 1, seed=20261218)
    for index in range(text_count):
        contents["ayuda%d.txt" % index] = pool[index * text_size:(index + 1) * text_size]
    data_count = files - 2 - text_count
    contents["datos00.bin"] = _random_bytes(generator, changed)
    rest = total - sum(len(c) for c in contents.values())
    weights = [generator.uniform(0.5, 1.5) for _ in range(data_count - 1)]
    sizes = [int(rest * w / sum(weights)) for w in weights]
    sizes[-1] += rest - sum(sizes)
    for index, size in enumerate(sizes, start=1):
        contents["datos%02d.bin" % index] = _random_bytes(generator, size)
    for name, data in contents.items():
        with open(os.path.join(old, name), "wb") as out:
            out.write(data)
        if name not in ("tuvel.exe", "datos00.bin"):
            os.link(os.path.join(old, name), os.path.join(new, name))
    with open(os.path.join(new, "tuvel.exe"), "wb") as out:
        out.write(_runnable(generator, changed))
    with open(os.path.join(new, "datos00.bin"), "wb") as out:
        out.write(_random_bytes(generator, changed))
    for folder, version in ((old, old_version), (new, new_version)):
        with open(os.path.join(folder, "ver.info"), "w") as out:
            out.write(version)
        os.chmod(os.path.join(folder, "tuvel.exe"), 0o755)
    return old, new


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--version", default="2.0.0", help='first line of the packaged "ver.info"')
    parser.add_argument("--mib", type=int, default=100, help="data size of each package in MiB")
    args = parser.parse_args()
    os.makedirs(args.directory, exist_ok=True)
    total = args.mib * MIB
    make_one_entry(os.path.join(args.directory, "one-entry.zip"), total, args.version)
    make_many_files(os.path.join(args.directory, "many-files.zip"), total, args.version)


if __name__ == "__main__":
    main()
