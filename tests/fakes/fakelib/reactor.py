"""A small select() loop: readers, writers and timers on one thread."""

import heapq
import itertools
import select
import time


class Reactor:
    def __init__(self):
        self._readers = {}
        self._writers = {}
        self._timers = []
        self._seq = itertools.count()
        self._idle = []
        self.running = True

    def add_reader(self, fd, callback):
        self._readers[fd] = callback

    def remove_reader(self, fd):
        self._readers.pop(fd, None)

    def set_writer(self, fd, callback):
        """callback is called while fd is writable; None stops it."""
        if callback is None:
            self._writers.pop(fd, None)
        else:
            self._writers[fd] = callback

    def call_later(self, delay, callback):
        heapq.heappush(self._timers, (time.monotonic() + delay, next(self._seq), callback))

    def pending_timers(self):
        return len(self._timers)

    def add_idle(self, callback):
        """callback runs after every turn of the loop."""
        self._idle.append(callback)

    def stop(self):
        self.running = False

    def run(self):
        while self.running:
            timeout = None
            if self._timers:
                timeout = max(0.0, self._timers[0][0] - time.monotonic())
            readable, writable, _ = select.select(list(self._readers), list(self._writers), [], timeout)
            for fd in readable:
                callback = self._readers.get(fd)
                if callback:
                    callback()
            for fd in writable:
                callback = self._writers.get(fd)
                if callback:
                    callback()
            now = time.monotonic()
            while self._timers and self._timers[0][0] <= now:
                _, _, callback = heapq.heappop(self._timers)
                callback()
            for callback in list(self._idle):
                callback()
