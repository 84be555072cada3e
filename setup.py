"""Builds the package's compiled parts with the project's CMake.

The library (libnumkern.so) and the extension module (numkern._numkern)
are CMake targets, built with the exactness settings of every build of the
project; this only drives that build and puts what it assembled into the
package: the extension, the build's _config.py and the library in _lib/.
Everything else is in pyproject.toml.

    /usr/bin/python3 -m pip install --no-build-isolation .
    /usr/bin/python3 -m build --wheel --no-isolation --skip-dependency-check

NUMKERN_CMAKE_ARGS adds CMake settings, e.g. "-DNUMKERN_PYTHON_SYSTEM_LIBRARY=ON"
for a package that loads the system's libnumkern.so.0 and holds no copy.

Editable installs are refused: the compiled files would have to be written
into the source tree, and a rebuild of the library would not reach them.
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


EDITABLE_REFUSED = """\
numkern does not support editable installs (pip install -e): its library and
extension are built by CMake, outside the package's sources. Either install
a copy, and again after each change:
    python3 -m pip install --no-build-isolation .
or assemble the package in a build tree and put that on the path:
    cmake --preset default && cmake --build build/default --target numkern_python
    PYTHONPATH=build/default/python python3 -c "import numkern"
"""


class BuildWithCMake(build_ext):
    def run(self):
        # pip install -e runs this in editable mode (setuptools' PEP 660
        # build) or in place (setup.py develop); both would leave the built
        # files in the source tree.
        if getattr(self, "editable_mode", False) or self.inplace:
            raise SystemExit("error: " + EDITABLE_REFUSED)
        super().run()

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
        for name in (Path(self.get_ext_filename(ext.name)).name, "_config.py"):
            shutil.copy2(package / name, destination / name)
        # The library, unless the build uses the system's
        # (NUMKERN_PYTHON_SYSTEM_LIBRARY); none left from an earlier build.
        shutil.rmtree(destination / "_lib", ignore_errors=True)
        if (package / "_lib").is_dir():
            shutil.copytree(package / "_lib", destination / "_lib")


setup(ext_modules=[CMakeTarget("numkern._numkern")], cmdclass={"build_ext": BuildWithCMake})
