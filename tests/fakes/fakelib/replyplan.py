"""A queue of misbehaviours for the replies of the diag, channel-server
and Brelink front ends: each outgoing reply takes the next entry (none
left: it goes out as it is). Which kinds a front end knows is its own
business; an unknown kind is refused when it is queued."""

import collections


class ReplyPlan:
    def __init__(self, kinds):
        self.kinds = kinds
        self._queue = collections.deque()
        self.silent = False
        self.applied = collections.Counter()

    def add(self, kind, count=1, arg=0):
        if kind not in self.kinds:
            raise ValueError("unknown fault " + kind)
        for _ in range(count):
            self._queue.append((kind, arg))

    def pending(self):
        return len(self._queue)

    def take(self):
        """(kind, arg) of the next fault, or ("ok", 0)."""
        if not self._queue:
            return "ok", 0
        kind, arg = self._queue.popleft()
        self.applied[kind] += 1
        return kind, arg
