"""Line commands on standard input; each is answered by one line on
standard output starting with "ok" or "err". Front ends add their own
commands with `add`."""

import json
import os
import sys


def number(text):
    return int(text, 0)


class Controller:
    def __init__(self, reactor):
        self.reactor = reactor
        self._commands = {}
        self._buf = b""
        self._waiting = []  # (condition, answer) of deferred answers
        reactor.add_reader(sys.stdin.fileno(), self._on_input)
        reactor.add_idle(self._check_waiting)
        self.add("quit", self._quit)

    def add(self, word, handler):
        """handler(args) returns the answer text, or a callable that
        returns None until the answer is ready."""
        self._commands[word] = handler

    @staticmethod
    def say(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def _on_input(self):
        data = os.read(sys.stdin.fileno(), 4096)
        if not data:
            self.reactor.stop()
            return
        self._buf += data
        while b"\n" in self._buf:
            line, self._buf = self._buf.split(b"\n", 1)
            self._run(line.decode().split())

    def _run(self, words):
        if not words:
            return
        handler = self._commands.get(words[0])
        if handler is None:
            self.say("err unknown command " + words[0])
            return
        try:
            answer = handler(words[1:])
        except (ValueError, IndexError, KeyError) as e:
            self.say("err " + str(e))
            return
        if callable(answer):
            self._waiting.append(answer)
            self._check_waiting()
        else:
            self.say("ok" + ("" if answer in (None, "") else " " + answer))

    def _check_waiting(self):
        still = []
        for poll in self._waiting:
            answer = poll()
            if answer is None:
                still.append(poll)
            else:
                self.say("ok" + ("" if answer == "" else " " + answer))
        self._waiting = still

    def _quit(self, _args):
        self.reactor.stop()
        return ""

    @staticmethod
    def dump(obj):
        return json.dumps(obj, separators=(",", ":"))
