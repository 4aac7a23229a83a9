import os
from collections.abc import Callable, Mapping
from typing import Any, Final

FORMAT_VERSION: Final = 1
DEFAULT_SEGMENT_SIZE: Final = 8388608

# A metric as read back: (key, value, timestamp in ms, step).
_Metric = tuple[str, float, int, int]

class Journal:
    """The crash-safe journal of one run's logged values, in the folder `path`."""

    def __init__(
        self,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        create: bool = False,
        segment_size: int = DEFAULT_SEGMENT_SIZE,
        max_bytes: int = 1073741824,
    ) -> None: ...
    def __repr__(self) -> str: ...
    # Journals the metric itself when `key` is in `known` and the value, step and
    # timestamp are plain float/int; else returns fallback(key, value, step, timestamp).
    def log_metric(self, key: str, value: float, step: int | None = None, timestamp: int | None = None) -> Any: ...
    # The same for a dict of metrics at one step and time, when every entry is one
    # it takes; else returns metrics_fallback(metrics, step, timestamp).
    def log_metrics(
        self, metrics: Mapping[str, float], step: int | None = None, timestamp: int | None = None
    ) -> Any: ...
    def append_metric(self, key: str, value: float, step: int, timestamp: int) -> None: ...
    def append_param(self, key: str, value: str) -> None: ...
    def append_tag(self, key: str, value: str) -> None: ...
    # (count, next_position, metrics, params, tags); params and tags as (key, value).
    def read(
        self,
        position: int,
        max_values: int = 1000,
        max_metrics: int = 1000,
        max_params: int = 100,
        max_tags: int = 100,
        max_bytes: int = 950000,
    ) -> tuple[int, int, list[_Metric], list[tuple[str, str]], list[tuple[str, str]]]: ...
    # (count, next_position, JSON body of the log-batch request, metric points among count).
    def encode(
        self,
        position: int,
        run_id: str,
        max_values: int = 1000,
        max_metrics: int = 1000,
        max_params: int = 100,
        max_tags: int = 100,
        max_bytes: int = 950000,
    ) -> tuple[int, int, bytes, int]: ...
    # Successive encode() bodies in one call: (position, count, next_position, body) each;
    # a batch with params or tags only first (with texts_first), and last.
    def encode_round(
        self,
        position: int,
        run_id: str,
        batches: int,
        texts_first: bool = True,
        max_values: int = 1000,
        max_metrics: int = 1000,
        max_params: int = 100,
        max_tags: int = 100,
        max_bytes: int = 950000,
        ack: tuple[int, int, int, int] | None = None,
    ) -> list[tuple[int, int, int, bytes]]: ...
    # The round encode_round would return, read and encoded where it is first needed:
    # by Transfers.exchange (in its stretch without the GIL) or at len() / round[i].
    def round(
        self,
        position: int,
        run_id: str,
        batches: int,
        texts_first: bool = True,
        max_values: int = 1000,
        max_metrics: int = 1000,
        max_params: int = 100,
        max_tags: int = 100,
        max_bytes: int = 950000,
        ack: tuple[int, int, int, int] | None = None,
    ) -> Round: ...
    def ack(self, position: int, count: int, sent: int, refused: int) -> None: ...
    def close(self) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def fallback(self) -> Callable[[str, Any, Any, Any], Any] | None: ...
    @fallback.setter
    def fallback(self, value: Callable[[str, Any, Any, Any], Any] | None) -> None: ...
    @property
    def metrics_fallback(self) -> Callable[[Any, Any, Any], Any] | None: ...
    @metrics_fallback.setter
    def metrics_fallback(self, value: Callable[[Any, Any, Any], Any] | None) -> None: ...
    @property
    def known(self) -> set[str] | frozenset[str] | None: ...
    @known.setter
    def known(self, value: set[str] | frozenset[str] | None) -> None: ...
    # (position, count, sent, refused) of the last ack.
    @property
    def acked(self) -> tuple[int, int, int, int]: ...
    @property
    def records(self) -> int: ...
    @property
    def waiting(self) -> int: ...
    @property
    def end(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    @property
    def disk_bytes(self) -> int: ...
    @property
    def inherited(self) -> bool: ...
    @property
    def closed(self) -> bool: ...

class Round:
    """A journal's round of log-batch bodies, made where they are first needed (Journal.round)."""

    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> bytes: ...
    # What encode_round returns: (position, count, next_position, body) each.
    def result(self) -> list[tuple[int, int, int, bytes]]: ...
