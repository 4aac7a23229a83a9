from typing import Optional, Sequence, Tuple, Union

from .journal import Round

class ConnectError(ConnectionError):
    """The request never started (no connection, no TLS session, no way through the proxy): it was not sent."""

# (verify, CA file, CA folder, client certificate, client key)
_TLS = Tuple[bool, Optional[str], Optional[str], Optional[str], Optional[str]]
# (status, headers as (name, value), content, HTTP version as 10, 11, 20 or 30)
_Answer = Tuple[int, list[tuple[str, str]], bytes, int]

class Transfers:
    """libcurl's transfers to one server, with the connections it keeps open."""

    def __init__(self) -> None: ...
    # Each of `bodies` POSTed to `url` with `headers` ('Name: value'), all in flight
    # together without the GIL; for each, in order, its answer or the exception of
    # its failure (ConnectError: never started; socket.timeout; ConnectionError).
    # A journal's Round is made in the same stretch without the GIL.
    def exchange(
        self,
        url: str,
        headers: Sequence[bytes],
        bodies: Union[Sequence[bytes], Round],
        timeout: float,
        proxy: str,
        tls: _TLS,
        /,
    ) -> list[Union[_Answer, BaseException]]: ...
    def close(self) -> None: ...
    @property
    def connects(self) -> int: ...
    @property
    def requests(self) -> int: ...

# Loads libcurl (`library`, by default the system's libcurl.so.4) once per process
# and returns its version text; OSError when it cannot be loaded.
def load(library: Optional[str] = None) -> str: ...
