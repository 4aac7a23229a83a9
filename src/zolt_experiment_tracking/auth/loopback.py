"""The browser login's local listener: an HTTP server on the loopback addresses.

``LoopbackHTTPServer((host, port), handler)`` is built as ``http.server.HTTPServer``
is, with the request handler of ``zolt_experiment_tracking.auth.utils``. For
``localhost`` it takes one port on both ``127.0.0.1`` and ``::1`` (on ``127.0.0.1``
alone where the machine has no IPv6), so that no other local process can take the
other loopback address of the redirect URI and receive the browser's redirect; a
``127.x.x.x`` address binds that address only. Each connection is served on a thread
of its own, at most ``MAX_CONNECTIONS`` at a time (more wait in the backlog), and a
whole request must arrive within the handler's ``timeout``, however slowly a client
sends it. Stopping and closing wait a bounded time, close the ports, and cut the
connections still open.
"""

import errno
import ipaddress
import logging
import selectors
import socket
import sys
import threading
import time

logger = logging.getLogger(__name__)

# Connections the listener serves at once, each on a thread of its own; further ones
# wait in the listening sockets' backlog until one of them ends.
MAX_CONNECTIONS = 16
# Seconds that stopping the listener waits for its serve loop, and closing it for the
# threads of the connections still open.
STOP_TIMEOUT = 2.0
LOOPBACK_V4 = "127.0.0.1"
LOOPBACK_V6 = "::1"
# Ports tried, one after the other, for one that is free on both loopback addresses.
PORT_TRIES = 64


def _loopback_address(host):
    """The one address that ``host`` (a loopback IP address, or a name for one) binds."""
    if not isinstance(host, str):
        raise TypeError("the listener's host must be a str, not " + type(host).__name__)
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        resolved = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
        address = ipaddress.ip_address(resolved)
    if not address.is_loopback:
        raise ValueError(
            "The login listener must bind a loopback address, and " + repr(host) + " is " + str(address) + "!"
        )
    return address


def _new_socket(family):
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if hasattr(socket, "SO_EXCLUSIVEADDRUSE"):  # Windows: nobody may bind the port beside us
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    except BaseException:
        sock.close()
        raise
    return sock


def _bind(family, address, port):
    sock = _new_socket(family)
    try:
        sock.bind((address, port))
    except BaseException:
        sock.close()
        raise
    return sock


def _bind_both_loopbacks(port):
    """Sockets bound to ``port`` (0: one the system picks) on 127.0.0.1 and on ::1, or
    on 127.0.0.1 alone where the machine has no IPv6.

    Neither socket allows address reuse, so no other socket can be bound to the same
    address and port while they are open."""
    for _ in range(PORT_TRIES):
        v4 = _bind(socket.AF_INET, LOOPBACK_V4, port)
        chosen = v4.getsockname()[1]
        if not socket.has_ipv6:
            return [v4]
        try:
            v6 = _bind(socket.AF_INET6, LOOPBACK_V6, chosen)
        except OSError as exc:
            if exc.errno in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL, errno.EPROTONOSUPPORT):
                return [v4]  # no IPv6 here: nobody can bind ::1 either
            v4.close()
            if exc.errno == errno.EADDRINUSE and port == 0:
                continue  # taken on ::1 (perhaps by a squatter): try another port
            raise
        except BaseException:
            v4.close()
            raise
        return [v4, v6]
    raise OSError(errno.EADDRINUSE, "No port is free on both " + LOOPBACK_V4 + " and " + LOOPBACK_V6)


class LoopbackHTTPServer:
    """The browser login's local HTTP listener.

    ``LoopbackHTTPServer((host, port), handler)`` binds at construction, like
    ``http.server.HTTPServer``: for ``localhost``, one port on both ``127.0.0.1`` and
    ``::1`` (``127.0.0.1`` alone without IPv6); for a loopback address, or a name
    that resolves to one, that address only. Anything off the loopback is refused
    with ``ValueError`` before a socket is bound. ``server_address`` and
    ``server_port`` give the IPv4 (or only) socket's address.

    ``serve_forever()`` accepts on every socket and hands each connection to a
    thread of its own, at most ``max_connections`` at a time. ``stop_serving()`` ends
    the serve loop from any thread without waiting; ``shutdown()`` ends it and waits
    at most ``stop_timeout`` seconds; ``server_close()`` also closes the ports, cuts
    the connections still open and waits at most ``stop_timeout`` seconds for their
    threads. A stopped listener does not serve again.
    """

    request_queue_size = 16
    max_connections = MAX_CONNECTIONS
    stop_timeout = STOP_TIMEOUT
    thread_name = "zolt-login-request"

    def __init__(self, server_address, RequestHandlerClass):
        host, port = server_address
        self.RequestHandlerClass = RequestHandlerClass
        if isinstance(host, str) and host.lower() == "localhost":
            sockets = _bind_both_loopbacks(port)
        else:
            address = _loopback_address(host)
            family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
            sockets = [_bind(family, str(address), port)]
        self.sockets = sockets
        self.socket = sockets[0]
        try:
            for sock in sockets:
                sock.listen(self.request_queue_size)
                sock.setblocking(False)
            self._wake_r, self._wake_w = socket.socketpair()
            self._wake_r.setblocking(False)
            self._wake_w.setblocking(False)
        except BaseException:
            for sock in sockets:
                sock.close()
            raise
        self.server_address = self.socket.getsockname()[:2]
        self.server_port = self.server_address[1]
        self._lock = threading.Lock()
        self._connections = {}  # socket -> the thread serving it
        # Every connection thread not known to have ended: one that has left
        # ``_connections`` may still be returning, and closing waits for it too.
        self._threads = []
        self._stop = False
        self._closed = False
        self._stopped = threading.Event()
        self._stopped.set()  # not serving

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.server_close()

    def fileno(self):
        return self.socket.fileno()

    # -- serving -----------------------------------------------------------

    def serve_forever(self, poll_interval=0.5):
        with self._lock:
            if self._stop:
                return
            self._stopped.clear()
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self._wake_r, selectors.EVENT_READ)
                accepting = False
                while not self._stop:
                    with self._lock:
                        room = len(self._connections) < self.max_connections
                    if room != accepting:
                        for sock in self.sockets:
                            if room:
                                selector.register(sock, selectors.EVENT_READ)
                            else:
                                selector.unregister(sock)
                        accepting = room
                    for key, _ in selector.select(poll_interval):
                        if self._stop:
                            break
                        if key.fileobj is self._wake_r:
                            self._drain_wake()
                        else:
                            self._accept(key.fileobj)
        finally:
            self._stopped.set()

    def stop_serving(self):
        """Ends the serve loop soon, without waiting for it; callable from any thread."""
        self._stop = True
        self._wake()

    def shutdown(self):
        """Ends the serve loop and waits for it at most ``stop_timeout`` seconds."""
        self.stop_serving()
        if not self._stopped.wait(self.stop_timeout):
            logger.debug("Login listener: the serve loop did not end in time")

    def server_close(self):
        """Stops serving, closes the ports and cuts the connections still open; waits
        for their threads at most ``stop_timeout`` seconds."""
        deadline = time.monotonic() + self.stop_timeout
        self.stop_serving()
        self._stopped.wait(self.stop_timeout)
        with self._lock:
            if self._closed:
                return
            self._closed = True
            open_connections = list(self._connections.items())
            threads = list(self._threads)
        for sock in self.sockets:
            sock.close()
        for connection, _ in open_connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)  # a read or a write in progress ends at once
            except OSError:
                pass
        for thread in threads:
            if thread.ident is not None:  # one not started yet serves a connection cut above
                thread.join(max(0.0, deadline - time.monotonic()))
        left = sum(1 for thread in threads if thread.is_alive())
        if left:
            logger.debug("Login listener: " + str(left) + " connection thread(s) still ending")
        self._wake_r.close()
        self._wake_w.close()

    def handle_error(self, request, client_address):
        # A failed request ends its connection; nothing goes to stderr.
        logger.debug("Login listener: a request failed (" + type(sys.exc_info()[1]).__name__ + ")")

    # -- internals ---------------------------------------------------------

    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass  # already awake (buffer full) or closed

    def _drain_wake(self):
        try:
            while self._wake_r.recv(512):
                pass
        except OSError:
            pass

    def _accept(self, listener):
        try:
            connection, client_address = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:  # out of descriptors, say: the next round tries again
            logger.debug("Login listener: accepting failed (" + type(exc).__name__ + ")")
            time.sleep(0.05)
            return
        thread = threading.Thread(
            target=self._serve_connection, args=(connection, client_address), name=self.thread_name, daemon=True
        )
        with self._lock:
            self._connections[connection] = thread
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        try:
            thread.start()
        except RuntimeError:  # no thread to be had: this connection is dropped
            with self._lock:
                del self._connections[connection]
                self._threads.remove(thread)
            connection.close()
            logger.debug("Login listener: no thread for a connection")

    def _serve_connection(self, connection, client_address):
        try:
            self.RequestHandlerClass(connection, client_address, self)
        except Exception:
            self.handle_error(connection, client_address)
        finally:
            try:
                connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            connection.close()
            with self._lock:
                self._connections.pop(connection, None)
            self._wake()  # room for another connection
