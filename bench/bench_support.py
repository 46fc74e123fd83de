"""Pieces shared by the bench scripts."""

import os
import pty
import subprocess
import time
import tty


def raw_pty_copy(path, size):
    """Seconds for `cat path` into a pty master until `head` has read all."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    start = time.monotonic()
    reader = subprocess.Popen(["head", "-c", str(size), name], stdout=subprocess.DEVNULL)
    writer = subprocess.Popen(["cat", path], stdout=master)
    reader.wait()
    elapsed = time.monotonic() - start
    writer.kill()
    writer.wait()
    os.close(master)
    os.close(slave)
    return elapsed
