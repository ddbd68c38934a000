"""The native test drivers, built by CMake (the QUORVANE_NATIVE_TESTS targets).

`make test` builds every native target once, before pytest runs, and names the
build directory in QUORVANE_NATIVE_BUILD. Without that variable a test builds
the one target it needs into build/native itself, with the cmake (and ninja)
of this Python environment, so `pytest tests/test_host.py` works on its own.

    python tests/native_build.py BUILD_DIR    configure and build all native targets
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ENV_VAR = "QUORVANE_NATIVE_BUILD"
DEFAULT_DIR = ROOT / "build" / "native"

# Optimised like the shipped library would be too slow to compile for a test
# run; the drivers check behaviour, and every warning is an error.
CONFIGURE = ["-DQUORVANE_MODULE=OFF", "-DQUORVANE_NATIVE_TESTS=ON", "-DQUORVANE_WERROR=ON",
             "-DCMAKE_BUILD_TYPE=", "-DCMAKE_CXX_FLAGS=-O1"]


def cmake_command() -> list[str] | None:
    """cmake from this environment's `cmake` package, else from PATH."""
    if importlib.util.find_spec("cmake") is not None:
        return [sys.executable, "-m", "cmake"]
    found = shutil.which("cmake")
    return [found] if found else None


def generator() -> list[str]:
    """Ninja when this environment has it; otherwise CMake's default."""
    if importlib.util.find_spec("ninja") is not None:
        import ninja

        program = Path(ninja.BIN_DIR) / "ninja"
        if program.exists():
            return ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={program}"]
    return []


def build(build_dir: Path, targets: list[str] | None = None) -> None:
    """Configures `build_dir` for the native targets and builds `targets` (all when None)."""
    cmake = cmake_command()
    if cmake is None:
        raise RuntimeError("cmake is needed to build the native test drivers: pip install cmake")
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run([*cmake, "-S", str(ROOT), "-B", str(build_dir), *generator(), *CONFIGURE], check=True)
    subprocess.run([*cmake, "--build", str(build_dir), "-j", "2", *(["--target", *targets] if targets else [])],
                   check=True)


def native_target(name: str, file_name: str) -> Path:
    """The built file of CMake target `name` (`file_name` inside the build directory).

    Under `make test` the target must already be built; standalone, it is built
    here, and the test skips when no compiler or cmake is at hand.
    """
    given = os.environ.get(ENV_VAR)
    if given:
        path = Path(given) / file_name
        if not path.exists():
            pytest.fail(f"{ENV_VAR}={given} has no {file_name}: build the native targets there first")
        return path
    if shutil.which("c++") is None and shutil.which("g++") is None:
        pytest.skip(f"a C++ compiler is needed to build {name}")
    if cmake_command() is None:
        pytest.skip(f"cmake is needed to build {name}")
    build(DEFAULT_DIR, [name])
    return DEFAULT_DIR / file_name


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: native_build.py BUILD_DIR")
    build(Path(sys.argv[1]).resolve())
