"""Builds the library file with CMake and puts it inside the nucore package.

The metadata is in pyproject.toml. The CMake project is the repository this
directory belongs to; NUCORE_CMAKE_ARGS adds configure arguments.
"""

from __future__ import annotations

import os
import pathlib
import shlex
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.install import install

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
LIBRARY = "brenvolquist_nucore.abi3.so"


class BuildWithLibrary(build_py):
    """build_py that also builds the library file and copies it into the package."""

    def run(self) -> None:
        super().run()
        if not (SOURCE / "CMakeLists.txt").is_file():
            raise RuntimeError(f"no CMake project at {SOURCE}: build from a repository checkout")
        # One tree per interpreter: CMake keeps the Python it found in its cache.
        build_dir = HERE / "build" / f"cmake-cp{sys.version_info[0]}{sys.version_info[1]}"
        # The interpreter a virtual environment was made from: its headers are
        # where CMake looks for them.
        python = getattr(sys, "_base_executable", None) or sys.executable
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DNUCORE_BUILD_TESTS=OFF", "-DNUCORE_BUILD_BENCH=OFF",
            f"-DPython3_EXECUTABLE={python}",
        ] + shlex.split(os.environ.get("NUCORE_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs, "--target",
                        "brenvolquist_nucore"], check=True)
        target = pathlib.Path(self.build_lib) / "nucore"
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy2(build_dir / LIBRARY, target / LIBRARY)


class InstallWithLayout(install):
    """install with the options Debian's setuptools reads from it.

    Debian's setuptools (also its wheel, python3-setuptools-whl, used in the
    virtual environments of other CPythons) asks install for install_layout
    and prefix_option, which only Debian's own Python defines.
    """

    def initialize_options(self) -> None:
        super().initialize_options()
        for option in ("install_layout", "prefix_option"):
            if not hasattr(self, option):
                setattr(self, option, None)


class BinaryDistribution(Distribution):
    """The wheel holds a native file: platform-specific, one file for every CPython >= 3.11."""

    def has_ext_modules(self) -> bool:
        return True


setup(
    cmdclass={"build_py": BuildWithLibrary, "install": InstallWithLayout},
    distclass=BinaryDistribution,
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
