"""The lock a korvex run takes on a folder it writes into: a file named by the
folder's device and inode in a folder private to the user. A test points
XDG_RUNTIME_DIR at a folder of its own (private()) so that it knows where
the lock lies, holds it as another run of the same user would (hold()) and
looks whether a run holds it (is_held())."""
import fcntl
import os
import tempfile


def private(base=None):
    """A fresh 0700 folder, made the runs' XDG_RUNTIME_DIR for the rest of
    this process and its children; gives it."""
    folder = tempfile.mkdtemp(prefix="runtime-", dir=base)
    os.environ["XDG_RUNTIME_DIR"] = folder
    return folder


def lock_file(folder):
    """Where a run of this user keeps the lock of `folder`."""
    st = os.stat(folder)
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "korvex", "run-%x-%x" % (st.st_dev, st.st_ino))


def hold(folder):
    """Takes the lock of `folder` as another run would; close the
    descriptor given to let it go."""
    path = lock_file(folder)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def is_held(folder):
    """True when a process holds the lock of `folder`."""
    try:
        fd = os.open(lock_file(folder), os.O_RDWR | os.O_NOFOLLOW)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def left(folder=None):
    """The lock files left in the private folder."""
    where = os.path.join(folder or os.environ["XDG_RUNTIME_DIR"], "korvex")
    return sorted(os.listdir(where)) if os.path.isdir(where) else []


def waits(pid, fd):
    """True when the process `pid` waits for the lock held on the file of
    the descriptor `fd` (a blocked request in /proc/locks)."""
    st = os.fstat(fd)
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid) and \
                    int(fields[6].rsplit(":", 1)[1]) == st.st_ino:
                return True
    return False
