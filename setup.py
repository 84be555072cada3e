"""Builds the package's compiled parts with the project's CMake.

The library (libnumkern.so) and the extension module (numkern._numkern)
are CMake targets, built with the exactness settings of every build of the
project; this only drives that build and puts the two files into the
package. Everything else is in pyproject.toml.

    /usr/bin/python3 -m pip install --no-build-isolation .
    /usr/bin/python3 -m build --wheel --no-isolation
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeTarget(Extension):
    """An extension module that CMake builds; setuptools only places it."""

    def __init__(self, name):
        super().__init__(name, sources=[])


class BuildWithCMake(build_ext):
    def build_extension(self, ext):
        destination = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DNUMKERN_BUILD_TESTS=OFF",
            "-DNUMKERN_BUILD_EXAMPLES=OFF",
            "-DNUMKERN_BUILD_BENCHMARKS=OFF",
        ]
        # Extra CMake settings, e.g. NUMKERN_CMAKE_ARGS="-DNUMKERN_NATIVE=ON".
        configure += os.environ.get("NUMKERN_CMAKE_ARGS", "").split()
        jobs = str(os.cpu_count() or 2)
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "numkern_python",
                               "--parallel", jobs])
        package = build_dir / "python" / "numkern"
        destination.mkdir(parents=True, exist_ok=True)
        for name in (Path(self.get_ext_filename(ext.name)).name, "libnumkern.so"):
            shutil.copy2(package / name, destination / name)


setup(ext_modules=[CMakeTarget("numkern._numkern")], cmdclass={"build_ext": BuildWithCMake})
