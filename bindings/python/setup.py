"""Builds the sorvan Python module against an installed sorvan library.

The library is found with pkg-config (set PKG_CONFIG_PATH to <prefix>/lib/pkgconfig for a
non-system prefix); the module records the library's folder as its run path. Audio decoding
uses the source tree's decoder, so build from a checkout: pip install ./bindings/python
"""
import os
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
COMMON = os.path.join(HERE, "..", "..", "examples", "common")


def pkg_config(*args: str) -> list[str]:
    try:
        out = subprocess.run(["pkg-config", *args], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        detail = e.stderr.strip() if isinstance(e, subprocess.CalledProcessError) else str(e)
        sys.exit(f"sorvan: pkg-config {' '.join(args)} failed ({detail}); install the C library first "
                 "(cmake --install build/release --prefix PREFIX) and set PKG_CONFIG_PATH=PREFIX/lib/pkgconfig")
    return shlex.split(out)


def pybind11_includes() -> list[str]:
    try:
        import pybind11
    except ImportError:  # Debian's pybind11-dev puts the headers on the default path
        return []
    return [pybind11.get_include()]


class build_ext_always(build_ext):
    """Rebuilds every time: the installed library, and the run path to it, may have changed."""

    def finalize_options(self) -> None:
        super().finalize_options()
        self.force = True


if not os.path.exists(os.path.join(COMMON, "common-audio.cpp")):
    sys.exit(f"sorvan: the audio decoder sources are missing from {COMMON}; build from a sorvan checkout")

packages = ["sorvan", "sndfile", "soxr"]
cflags = pkg_config("--cflags", *packages)
libs = pkg_config("--libs", *packages)
libdir = pkg_config("--variable=libdir", "sorvan")[0]

setup(
    name="sorvan",
    version=pkg_config("--modversion", "sorvan")[0],
    description="Local speech-to-text: Python interface of the sorvan engine",
    packages=["sorvan"],
    package_data={"sorvan": ["py.typed"]},
    python_requires=">=3.9",
    install_requires=["numpy"],
    ext_modules=[
        Extension(
            "sorvan._sorvan",
            sources=["src/sorvan_module.cpp", "src/common_audio.cpp"],
            include_dirs=[COMMON, *pybind11_includes()],
            extra_compile_args=["-std=c++17", "-fvisibility=hidden", *cflags],
            extra_link_args=[*libs, f"-Wl,-rpath,{os.path.realpath(libdir)}"],
            language="c++",
        )
    ],
    cmdclass={"build_ext": build_ext_always},
    zip_safe=False,
)
