"""Builds the zylldap extension.

CMake builds the library's internal archive, the secure-socket toolkit and
the SASL plugins (PLAIN, SCRAM, GSSAPI) from the checkout this folder lives in (or from
ZYLLDAP_SOURCE_DIR); setuptools then compiles the module against the
archive and puts the toolkit and the plugins beside it, where the library
looks for them at run time.  Only Debian packages are needed: cmake, a C++20
compiler, python3-dev and python3-setuptools.
"""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZYLLDAP_SOURCE_DIR", os.path.dirname(HERE))
RUNTIME_LIBS = ["libzyl8ssl.so", "libzyl8sys.so", "libzyl8cms.so", "libzyl8pcxs.so", "libzyl8sasl_plain.so",
                "libzyl8sasl_scram.so", "libzyl8sasl_gssapi.so"]


class BuildWithCMake(build_ext):
    def run(self):
        if not os.path.exists(os.path.join(SOURCE, "src", "libraries", "libldap")):
            sys.exit(f"zylldap: the library's sources are not at {SOURCE}; set ZYLLDAP_SOURCE_DIR")
        cmake_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(cmake_dir, exist_ok=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        # ZYLLDAP_CMAKE_ARGS adds to the configuration, e.g. a sanitizer:
        # "-DZYL_SANITIZE=address,undefined" (with CFLAGS/LDFLAGS to match).
        extra = os.environ.get("ZYLLDAP_CMAKE_ARGS", "").split()
        subprocess.check_call(
            ["cmake", "-S", SOURCE, "-B", cmake_dir, *generator, "-DCMAKE_BUILD_TYPE=Release", "-DZYL_TESTS=OFF",
             "-DZYL_BENCH=OFF", "-DZYL_SANITIZE=", *extra], stdout=subprocess.DEVNULL)
        jobs = os.environ.get("ZYLLDAP_BUILD_JOBS", str(min(os.cpu_count() or 2, 6)))
        subprocess.check_call(["cmake", "--build", cmake_dir, "-j", jobs, "--target", "zylldap_internal", "zyl8ssl",
                               "zyl8sys", "zyl8cms", "zyl8pcxs", "zyl8sasl_plain", "zyl8sasl_scram",
                               "zyl8sasl_gssapi"])
        archive = os.path.join(cmake_dir, "libzylldap_internal.a")
        headers = [os.path.join(d, f) for d in (os.path.join(SOURCE, "include"),
                                                os.path.join(SOURCE, "src", "libraries", "libldap"),
                                                os.path.join(SOURCE, "ber"))
                   for f in os.listdir(d) if f.endswith(".h")]
        for ext in self.extensions:
            ext.extra_objects = [archive]
            # A rebuilt archive or a changed header rebuilds the module.
            ext.depends = [archive, *headers]
        super().run()
        # The toolkit and the plugin go beside the module.
        target = os.path.dirname(self.get_ext_fullpath("zylldap._zylldap"))
        found = {}
        for root, _, files in os.walk(cmake_dir):
            for f in files:
                if f in RUNTIME_LIBS and f not in found:
                    found[f] = os.path.join(root, f)
        missing = [f for f in RUNTIME_LIBS if f not in found]
        if missing:
            sys.exit(f"zylldap: CMake built no {', '.join(missing)}")
        for f, path in found.items():
            shutil.copy2(os.path.realpath(path), os.path.join(target, f))


ext = Extension(
    "zylldap._zylldap",
    sources=["src/zylldap_module.cpp"],
    include_dirs=[os.path.join(SOURCE, "include"), os.path.join(SOURCE, "src", "libraries", "libldap"),
                  os.path.join(SOURCE, "ber")],
    language="c++",
    extra_compile_args=["-std=c++20", "-fvisibility=hidden", "-Wall", "-Wno-unused-parameter",
                        "-Wno-missing-field-initializers"],
    extra_link_args=["-pthread", "-ldl"],
)

setup(ext_modules=[ext], cmdclass={"build_ext": BuildWithCMake})
