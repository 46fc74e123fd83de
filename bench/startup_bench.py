#!/usr/bin/python3
"""What starting korvex costs, beside a C program that only opens a file.

  korvex cmdlist              the start alone (the table of words printed)
  korvex lcrc (1 byte)        a typical command: parser, logger, one small file
  korvex --help               the top-level help, built only when shown
  Qt console program          QCoreApplication and one file, linked with
                              Qt Core only: the floor of a Qt program
  + Qt Network                the same program also loading Qt Network (and
                              the Kerberos libraries it needs), beside the
                              Core-only one: what loading it only where used
                              (TCP links, the GDB server) would save
  + Qt Qml                    the same with Qt Qml, which needs Qt Network,
                              beside the one with Network
  korvex cmdlist beside the Qt program linked with all of korvex's
                              libraries: what korvex's own start adds to
                              loading them

CPU seconds, medians of 21 runs taken in turn on one pinned core. No goals:
the rows are for reference (info).

Usage: bench/startup_bench.py [BUILD_DIR]   (KORVEX overrides the binary)
"""

import os
import subprocess
import sys
import tempfile

from benchtable import compare_cpu, emit

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 21

# Libraries of the Qt test programs, by row.
QT_SETS = {
    "core": ["Qt5Core"],
    "network": ["Qt5Core", "Qt5Network"],
    "qml": ["Qt5Core", "Qt5Network", "Qt5Qml"],
    "all": ["Qt5Core", "Qt5Network", "Qt5Qml", "Qt5SerialPort", "Qt5Xml", "libelf"],
}
EXTRA_LIBS = {"all": ["-lmbedcrypto", "-ldivsufsort", "-lz"]}


def pkg(flag, modules):
    return subprocess.run(["pkg-config", flag] + modules, check=True, capture_output=True, text=True).stdout.split()


def build_qt(d, name):
    exe = os.path.join(d, "startup_qt_" + name)
    modules = QT_SETS[name]
    subprocess.run(["g++", "-O2", "-fPIC", "-o", exe, os.path.join(HERE, "startup_qt.cpp")]
                   + pkg("--cflags", modules) + ["-Wl,--no-as-needed"] + pkg("--libs", modules)
                   + EXTRA_LIBS.get(name, []), check=True)
    return exe


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        c_exe = os.path.join(d, "startup_c")
        subprocess.run(["gcc", "-O2", "-o", c_exe, os.path.join(HERE, "startup_c.c")], check=True)
        qt = {name: build_qt(d, name) for name in QT_SETS}
        one = os.path.join(d, "one")
        with open(one, "wb") as f:
            f.write(b"x")
        c_run = [c_exe, one]

        rows = [
            ("start-up: korvex cmdlist", "-", [korvex, "cmdlist"], c_run),
            ("start-up: korvex lcrc", "1 byte", [korvex, "lcrc", one], c_run),
            ("start-up: korvex --help", "-", [korvex, "--help"], c_run),
            ("start-up: Qt Core program", "1 byte", [qt["core"], one], c_run),
            ("start-up: + Qt Network", "vs Qt Core only", [qt["network"], one], [qt["core"], one]),
            ("start-up: + Qt Qml", "vs Core+Network", [qt["qml"], one], [qt["network"], one]),
            ("start-up: korvex cmdlist", "vs its libraries alone", [korvex, "cmdlist"], [qt["all"], one]),
        ]
        for path, label, ours_cmd, peer_cmd in rows:
            ours, peer = compare_cpu(ours_cmd, peer_cmd, runs=RUNS)
            emit(path, label, ours, peer, "info")


if __name__ == "__main__":
    main()
