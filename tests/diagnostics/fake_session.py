"""The simulated target (tests/fakes/fake_target.py) as a child process for
command-level tests: started on a pseudo-terminal, steered through its
standard input, ended by its process id."""
import json
import os
import select
import subprocess

SOURCE_DIR = os.environ.get("KORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "tests", "fakes", "fake_target.py")


class FakeTarget:
    def __init__(self, kind, loads=(), services=True, extra=()):
        args = ["/usr/bin/python3", SCRIPT, "serial", "--kind", kind]
        if services:
            args.append("--services")
        for address, path in loads:
            args += ["--load", "%#x:%s" % (address, path)]
        args += list(extra)
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self._line(10)
        if not line.startswith("pty "):
            self.close()
            raise RuntimeError("fake target did not start: %r" % line)
        self.pty = line.split()[1]

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise RuntimeError("fake target did not answer")
        return self.proc.stdout.readline().rstrip("\n")

    def command(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._line(timeout)
        if not answer.startswith("ok"):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer[3:]

    def stats(self):
        return json.loads(self.command("stats"))

    def requests(self):
        return self.stats()["requests"]

    def peek(self, address, size):
        return bytes.fromhex(self.command("peek %#x %d" % (address, size)))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
