"""The simulated diag port and channel server (tests/fakes/fake_target.py
diag|chanserver) as child processes for command-level tests, steered through
standard input and ended by process id."""
import json
import select
import subprocess

from fake_session import SCRIPT

# (korvex link option, fake front end)
DIAG_LINKS = (("diagport", "diag"), ("channelserver", "chanserver"))


class DiagPeer:
    def __init__(self, frontend, extra=()):
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, frontend] + list(extra),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        words = self._line(10).split()
        if not words:
            self.close()
            raise RuntimeError("diag peer did not start")
        if words[0] == "pty":
            self.value = words[1] + ",921600"
        else:
            self.value = "%s:%s" % (words[1], words[2])  # 127.0.0.1:port

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise RuntimeError("diag peer did not answer")
        return self.proc.stdout.readline().rstrip("\n")

    def command(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._line(timeout)
        if not answer.startswith("ok"):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer[3:]

    def requests(self):
        return json.loads(self.command("stats"))["requests"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
