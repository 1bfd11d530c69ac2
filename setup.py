"""Builds the native extension with CMake when the package is installed."""

import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(build_dir, exist_ok=True)
        subprocess.check_call(
            [
                "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DTS_CPP_TESTS=OFF",
                f"-DPython_EXECUTABLE={sys.executable if sys.executable.startswith('/usr/bin/') else '/usr/bin/python3'}",
                f"-DTS_OUTPUT_DIR={os.path.dirname(target)}",
            ]
        )
        subprocess.check_call(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)])


setup(ext_modules=[CMakeExtension("tessaro.reloader")], cmdclass={"build_ext": CMakeBuild})
