"""A TCP server on 127.0.0.1 for the reactor: one client at a time (a new
one replaces the old), non-blocking sends, and a way to drop the client
as a server does when it goes away."""

import errno
import socket


class TcpServer:
    def __init__(self, reactor, port, on_connect, on_data):
        self.reactor = reactor
        self.on_connect = on_connect
        self.on_data = on_data
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.client = None
        self._out = bytearray()
        self.bytes_in = 0
        self.bytes_out = 0
        self.connections = 0
        reactor.add_reader(self.listener.fileno(), self._accept)

    def idle(self):
        return not self._out

    def _accept(self):
        try:
            conn, _ = self.listener.accept()
        except BlockingIOError:
            return
        self.close_client()
        conn.setblocking(False)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client = conn
        self.connections += 1
        self.reactor.add_reader(conn.fileno(), self._readable)
        self.on_connect()

    def _readable(self):
        conn = self.client
        try:
            data = conn.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close_client()
            return
        self.bytes_in += len(data)
        self.on_data(data)

    def send(self, data):
        if self.client is None:
            return
        self._out += data
        self.bytes_out += len(data)
        self._flush()

    def _flush(self):
        conn = self.client
        while self._out and conn is not None:
            try:
                n = conn.send(self._out[:1 << 16])
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    break
                self.close_client()
                return
            del self._out[:n]
        if conn is not None:
            self.reactor.set_writer(conn.fileno(), self._flush if self._out else None)

    def close_client(self):
        conn, self.client = self.client, None
        self._out.clear()
        if conn is None:
            return
        self.reactor.remove_reader(conn.fileno())
        self.reactor.set_writer(conn.fileno(), None)
        conn.close()
