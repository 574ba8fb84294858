"""The Python benchmarks' plain host peer: a TCP echo on loopback, with no
firmware in between."""
import contextlib
import socket
import threading


@contextlib.contextmanager
def tcp_echo(recv_size=65536):
    """A client connected to a one-client echo server, TCP_NODELAY on both ends;
    the server reads at most `recv_size` bytes at a time."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def serve():
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(recv_size)
            if not data:
                break
            conn.sendall(data)
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    client = socket.create_connection(server.getsockname())
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        yield client
    finally:
        client.close()
        server.close()
