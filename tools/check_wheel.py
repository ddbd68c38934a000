"""Check that a repaired wheel installs on an old glibc.

Fails unless every platform tag of the wheel's name is a manylinux tag no newer
than ``--max-glibc``, and every shared library inside it needs at most that glibc
and no C++ or GCC runtime of the machine (libstdc++, libgcc_s: their symbol
versions GLIBCXX_*, CXXABI_*, GCC_*). Prints one line per library.

    python tools/check_wheel.py --max-glibc 2.28 build/dist/quorvane-*.whl
"""

from __future__ import annotations

import argparse
import io
import re
import sys
import zipfile
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

# The legacy aliases of manylinux_2_5, _2_12 and _2_17.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
RUNTIME_LIBRARIES = ("libstdc++.so", "libgcc_s.so", "libc++.so", "libc++abi.so", "libunwind.so")
RUNTIME_VERSIONS = ("GLIBCXX_", "CXXABI_", "GCC_")


def parse_version(text: str) -> tuple[int, ...]:
    """``"2.28"`` -> ``(2, 28)``."""
    return tuple(int(part) for part in text.split("."))


def tag_glibc(tag: str) -> tuple[int, ...] | None:
    """The glibc a platform tag stands for, or None if it is no manylinux tag."""
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    if match:
        return int(match[1]), int(match[2])
    legacy = re.fullmatch(r"(manylinux\d+)_\w+", tag)
    return LEGACY_TAGS.get(legacy[1]) if legacy else None


def library_problems(name: str, data: bytes, max_glibc: tuple[int, ...]) -> tuple[list[str], str]:
    """What in one shared library needs more than ``max_glibc``, and its newest glibc."""
    elf = ELFFile(io.BytesIO(data))
    problems = []
    needed = []
    for section in elf.iter_sections():
        if isinstance(section, DynamicSection):
            needed += [tag.needed for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
    problems += [f"{name} links {lib}" for lib in needed if lib.startswith(RUNTIME_LIBRARIES)]
    newest: tuple[int, ...] = (0,)
    runtime: dict[str, tuple[int, ...]] = {}
    for section in elf.iter_sections():
        if not isinstance(section, GNUVerNeedSection):
            continue
        for _, auxiliaries in section.iter_versions():
            for aux in auxiliaries:
                family, _, number = aux.name.partition("_")
                if not re.fullmatch(r"[\d.]+", number):
                    continue
                if f"{family}_" in RUNTIME_VERSIONS:
                    runtime[family] = max(runtime.get(family, (0,)), parse_version(number))
                elif family == "GLIBC":
                    newest = max(newest, parse_version(number))
    if runtime:
        versions = ", ".join(f"{family}_{'.'.join(map(str, v))}" for family, v in sorted(runtime.items()))
        problems.append(f"{name} needs the C++ runtime of the build machine ({versions})")
    if newest > max_glibc:
        problems.append(f"{name} needs GLIBC_{'.'.join(map(str, newest))}")
    return problems, ".".join(map(str, newest))


def check(wheel: Path, max_glibc: tuple[int, ...]) -> list[str]:
    """Every reason the wheel would not install or load on ``max_glibc``."""
    problems = []
    tags = wheel.name.removesuffix(".whl").split("-")[-1].split(".")
    for tag in tags:
        glibc = tag_glibc(tag)
        if glibc is None:
            problems.append(f"{wheel.name}: platform tag {tag} is no manylinux tag (repair it with auditwheel)")
        elif glibc > max_glibc:
            problems.append(f"{wheel.name}: platform tag {tag} is newer than glibc {'.'.join(map(str, max_glibc))}")
    with zipfile.ZipFile(wheel) as archive:
        libraries = [n for n in archive.namelist() if re.search(r"\.so(\.|$)", n)]
        if not libraries:
            problems.append(f"{wheel.name}: no shared library inside")
        for name in libraries:
            found, newest = library_problems(name, archive.read(name), max_glibc)
            problems += found
            if not found:
                print(f"{wheel.name}: {name} needs glibc {newest} at most and no C++ runtime")
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-glibc", default="2.28", help="the oldest glibc the wheel must run on (default 2.28)")
    parser.add_argument("wheels", nargs="+", type=Path)
    args = parser.parse_args(argv)
    max_glibc = parse_version(args.max_glibc)
    problems = [p for wheel in args.wheels for p in check(wheel, max_glibc)]
    for problem in problems:
        print(f"error: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
