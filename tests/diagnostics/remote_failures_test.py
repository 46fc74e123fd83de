"""A remote command that fails says first which path, item or link failed
and why: the status the target answered, what its reply lacked, or that
no answer came; then the command's own closing line, as before. One table
per link kind against the simulated targets; each row runs at the default
level, at -d v and at -d e (where the first line shows exactly when the
closing line does, as both share its level). The forms the README lists
for these lines are each printed by a case of the group named here."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import SOURCE_DIR, Checker, Groups, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
from diag_session import DIAG_LINKS, DiagPeer  # noqa: E402

c = Checker()
groups = Groups()
# The levels of the two lines: the first line shares the closing line's,
# except that of a failed handshake, an error ahead of the command's info.
ERROR, INFO, LINK = (True, True), (False, False), (True, False)
NV_ONLY = "--diagport and --channelserver do"


# The README's forms (its bullet "Against a target") and the group whose
# cases print each.
FORMS = {
    "<subject>: <cause>": "uart",
    "<from> to <to>": "uart",
    "nv item <id>": "diagport",
    "parameter <id>": "uart",
    "the target answered <status>": "uart",
    "no answer from the target within <n> ms": "diagport",
    "<option> does not carry <what>; --diagport and --channelserver do": "uart",
    "<port>: no answer from the target after <n> tries": "silent",
    "failed to open <port> for read and write: <cause>": "uart",
    "failed to open port: <port>": "uart",
}
printed = []   # every line the group's runs printed


def path(name):
    return groups.path(name)


def check_readme(group):
    """The README lists exactly FORMS, and this group prints its own."""
    readme = open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8").read()
    section = readme.split("## What you need to know", 1)[1].split("\n## ", 1)[0]
    bullet = next((" ".join(b.split()) for b in re.split(r"\n- ", section) if b.startswith("Against a target")), "")
    listed = re.findall(r"`([^`]*<[^`]*)`", bullet)
    c.check(sorted(listed) == sorted(FORMS), "README: the remote forms are the ones printed here",
            (sorted(set(listed) - set(FORMS)), sorted(set(FORMS) - set(listed))))
    for form, where in FORMS.items():
        if where != group:
            continue
        pattern = re.compile("".join(".+" if part.startswith("<") else re.escape(part)
                                     for part in re.split(r"(<[^>]+>)", form) if part))
        c.check(any(pattern.search(line) for line in printed), "README form %r is printed" % form)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


# Rows: (command line after the link, what the fake is told before the row
# and after it, the first line, the closing line, which of them are errors).
# {out} is a fresh output name per run, {in} a file of 3 bytes, {pty} the
# link's port.
SERIAL = [
    (["filesize", "/nope"], [], [], "/nope: the target answered -2", "failed to get target file info, /nope", ERROR),
    (["getfile", "/nope", "{out}"], [], [], "/nope: the target answered -2", "failed to get file from remote, /nope",
     ERROR),
    (["getfile", "/data", "{out}"], [], [], "/data: not a regular file (mode 0x41ed)",
     "failed to get file from remote, /data", ERROR),
    (["getfile", "/data/r.bin", "{out}"], ["status 13 -5"], ["status 13 off"],
     "/data/r.bin: the target answered -5, reading 3 bytes at offset 0", "failed to get file from remote, /data/r.bin",
     ERROR),
    (["rmfile", "/nope"], [], [], "/nope: the target answered -1", "failed to delete remote file, /nope", ERROR),
    (["mkdir", "/etc"], ["status 17 -17"], ["status 17 off"], "/etc: the target answered -17",
     "failed to create remote directory, /etc", ERROR),
    (["rmpath", "/data"], ["status 20 -16"], ["status 20 off"], "/data: the target answered -16",
     "failed to delete remote directory recursive, /data", ERROR),
    (["listdir", "/nope"], [], [], "/nope: the target answered -1", "failed to list directory, /nope", INFO),
    (["rename", "/a", "/b"], ["status 21 -13"], ["status 21 off"], "/a to /b: the target answered -13",
     "failed to rename remote, from /a to /b", ERROR),
    (["putfile", "/nodir/x", "{in}"], [], [], "/nodir/x: the target answered -1, writing 3 bytes at offset 0",
     "failed to put file to remote, /nodir/x", ERROR),
    (["listpart"], ["partitions nak"], [], "partitions: the target does not serve this request",
     "failed to list partition", INFO),
    (["readnv", "5", "{out}"], [], [], "nv item 5: --uart does not carry NV items; " + NV_ONLY, "failed to read nv",
     INFO),
    (["writenv", "5", "{in}"], [], [], "nv item 5: --uart does not carry NV items; " + NV_ONLY, "failed to write nv",
     INFO),
    (["fileimgget", "5"], [], [], "parameter 5: the target answered -1", "failed to call get_param from appimg", INFO),
    (["heapinfo", "{out}"], [], [], "heap info: --uart does not carry heap info; " + NV_ONLY,
     "failed to dump heap info", ERROR),
    # The handshake's ping refused five times.
    (["rmfile", "/x"], ["ping-echo off"], ["ping-echo on"],
     "{pty}: the target does not serve this request (5 tries)", "failed to create device channel", LINK),
]

DIAG = [
    (["filesize", "/nope"], [], [], "/nope: the target sent no file info (a reply of 8 bytes, 20 expected)",
     "failed to get target file info, /nope", ERROR),
    (["filesize", "/etc/version.txt"], ["status 0x49 -2"], ["status 0x49 off"],
     "/etc/version.txt: the target answered -2", "failed to get target file info, /etc/version.txt", ERROR),
    (["getfile", "/nope", "{out}"], [], [], "/nope: the target sent no file info (a reply of 8 bytes, 20 expected)",
     "failed to get file from remote, /nope", ERROR),
    (["rmfile", "/nope"], [], [], "/nope: the target answered -1", "failed to delete remote file, /nope", ERROR),
    (["mkdir", "/etc"], [], [], "/etc: the target answered -1", "failed to create remote directory, /etc", ERROR),
    (["mkdir", "/etc/x"], ["status 0x4e -28"], ["status 0x4e off"], "/etc/x: the target answered -28",
     "failed to create remote directory, /etc/x", ERROR),
    (["listdir", "/nope"], [], [], "/nope: the target answered -1", "failed to list directory, /nope", INFO),
    (["rename", "/a", "/b"], [], [], "/a to /b: the target answered -1", "failed to rename remote, from /a to /b",
     ERROR),
    (["putfile", "/nodir/x", "{in}"], [], [], "/nodir/x: the target answered -1, writing 3 bytes at offset 0",
     "failed to put file to remote, /nodir/x", ERROR),
    (["readnv", "5", "{out}"], [], [], "nv item 5: the target answered 1", "failed to read nv", INFO),
    (["readnv", "0x12", "{out}"], ["nv 18 00", "nv-status read 7"], ["nv-status read off"],
     "nv item 0x12: the target answered 7", "failed to read nv", INFO),
    (["writenv", "5", "{in}"], ["nv-status write 3"], ["nv-status write off"], "nv item 5: the target answered 3",
     "failed to write nv", INFO),
    (["fileimgget", "5"], [], [], "parameter 5: the target answered -1", "failed to call get_param from appimg", INFO),
    # A silent peer (each run waits out the request's 2 s, and the channel
    # server's goodbye besides).
    (["heapinfo", "{out}"], ["silence on"], ["silence off"], "heap info: no answer from the target within 2000 ms",
     "failed to dump heap info", ERROR),
]

LEVELS = ((), ("-d", "v"), ("-d", "e"))


def check_table(name, fake, link, pty, table):
    write("in.bin", b"abc")
    for n, (args, setup, teardown, first, closing, errors) in enumerate(table):
        for told in setup:
            fake.command(told)
        for m, debug in enumerate(LEVELS):
            out = path("out-%s-%d-%d" % (name, n, m))
            argv = [a.format(out=out, pty=pty, **{"in": path("in.bin")}) for a in args]
            r = run(argv[0], *debug, *link, *argv[1:], timeout=120)
            printed.extend(r.out.splitlines())
            want = [first.format(pty=pty), closing]
            if debug == ("-d", "e"):
                want = [line for line, error in zip(want, errors) if error]
            what = "%s: %s %s" % (name, " ".join(debug), " ".join(args))
            c.check(r.rc == 255 and r.out.splitlines() == want, what, r)
            # heapinfo leaves an empty report (a stale one would pass for
            # this run's); every other failure writes nothing.
            if "{out}" in args and args[0] != "heapinfo":
                c.check(not os.path.exists(out), what + ": no output written")
        for told in teardown:
            fake.command(told)


@groups("uart")
def uart_table():
    with FakeTarget("uart") as target:
        target.command("fs-put /data/r.bin 414243")
        check_table("uart", target, ["--uart", target.pty + ",921600"], target.pty, SERIAL)
    # A port that does not open: its cause first, then the opener's fixed line.
    port = path("ttyNONE")
    for debug in ((), ("-d", "v")):
        r = run("rmfile", *debug, "--uart", port + ",115200", "/x")
        printed.extend(r.out.splitlines())
        c.check(r.rc == 255 and r.out.splitlines() == [
            "failed to open %s for read and write: no such file or directory" % port, "failed to open port: " + port,
            "unknown channel type", "failed to create device channel"], "a port that is not there", r)
    check_readme("uart")


def diag_group(option, frontend):
    @groups(option)
    def table():
        with DiagPeer(frontend) as peer:
            check_table(option, peer, ["--" + option, peer.value], peer.value, DIAG)
        check_readme(option)


for option, frontend in DIAG_LINKS:
    diag_group(option, frontend)


# A target that never answers: the handshake's tries (five, 2 s each) end
# with the port and the count ahead of the closing line, whether the link
# came from an option or from KORVEX_DEVICE. (Only the lines are judged,
# never how long they took.)
@groups("silent")
def silent_port():
    for kind in ("uart", "debuguart"):
        with FakeTarget(kind) as target:
            target.command("silence on")
            want = ["%s: no answer from the target after 5 tries" % target.pty, "failed to create device channel"]
            runs = [(("rmfile",), ["--" + kind, target.pty + ",921600"], None)]
            if kind == "uart":
                runs += [(("rmfile", "-d", "v"), ["--" + kind, target.pty + ",921600"], None),
                         (("rmfile",), [], {"KORVEX_DEVICE": "uart:%s,921600" % target.pty})]
            for words, link, env in runs:
                r = run(*words, *link, "/x", env=env, timeout=120)
                printed.extend(r.out.splitlines())
                c.check(r.rc == 255 and r.out.splitlines() == want,
                        "silent %s: %s %s" % (kind, " ".join(words), "by KORVEX_DEVICE" if env else "by option"), r)
            if kind == "uart":
                r = run("rmfile", "-d", "e", "--uart", target.pty + ",921600", "/x", timeout=120)
                c.check(r.rc == 255 and r.out.splitlines() == want[:1], "silent uart at -d e: the error line alone", r)
    check_readme("silent")


groups.main(c)
