"""Settings of journaling and delivery, read from the environment at each use.

``ZOLT_TRACKING_DIR`` (where the journals are), ``ZOLT_TRACKING_JOURNAL_MAX_MB``
(one run's disk bound), ``ZOLT_TRACKING_END_TIMEOUT`` (the end's bound without
progress), ``ZOLT_TRACKING_SIGTERM_TIMEOUT`` (the end's bound in all on SIGTERM),
``ZOLT_TRACKING_REQUEST_TIMEOUT``, ``ZOLT_TRACKING_RETRY_MAX_WAIT`` and
``ZOLT_TRACKING_HANDLE_SIGTERM``, ``ZOLT_TRACKING_AUTO_SYNC`` and
``ZOLT_TRACKING_LIBCURL`` (the libcurl to load). A value that is not a number, or is negative,
raises ``ValueError`` naming the variable.
"""

import os

ENV_TRACKING_DIR = "ZOLT_TRACKING_DIR"
ENV_JOURNAL_MAX_MB = "ZOLT_TRACKING_JOURNAL_MAX_MB"
ENV_END_TIMEOUT = "ZOLT_TRACKING_END_TIMEOUT"
ENV_REQUEST_TIMEOUT = "ZOLT_TRACKING_REQUEST_TIMEOUT"
ENV_RETRY_MAX_WAIT = "ZOLT_TRACKING_RETRY_MAX_WAIT"
ENV_HANDLE_SIGTERM = "ZOLT_TRACKING_HANDLE_SIGTERM"
ENV_SIGTERM_TIMEOUT = "ZOLT_TRACKING_SIGTERM_TIMEOUT"
ENV_AUTO_SYNC = "ZOLT_TRACKING_AUTO_SYNC"
ENV_LIBCURL = "ZOLT_TRACKING_LIBCURL"

DEFAULT_JOURNAL_MAX_MB = 1024
DEFAULT_END_TIMEOUT = 30.0
DEFAULT_SIGTERM_TIMEOUT = 30.0
DEFAULT_REQUEST_TIMEOUT = 30.0
DEFAULT_RETRY_MAX_WAIT = 30.0
# First backoff step, in seconds; doubled after each failed attempt up to the cap.
RETRY_BASE_WAIT = 0.5
# Longest Retry-After honoured, in seconds.
RETRY_AFTER_CAP = 600.0


def float_setting(name, default, unit="seconds"):
    """A number from the environment variable ``name`` (``default`` when unset)."""
    text = os.environ.get(name)
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        raise ValueError("%s must be a number of %s, not %r" % (name, unit, text)) from None
    if not value >= 0:
        raise ValueError("%s must not be negative, not %r" % (name, text))
    return value


def end_timeout():
    """Seconds without progress after which ``end()`` and the interpreter's exit
    stop waiting for delivery."""
    return float_setting(ENV_END_TIMEOUT, DEFAULT_END_TIMEOUT)


def sigterm_timeout():
    """Seconds that the end on SIGTERM waits for delivery, in all (the scheduler's
    kill follows soon)."""
    return float_setting(ENV_SIGTERM_TIMEOUT, DEFAULT_SIGTERM_TIMEOUT)


def request_timeout():
    """Time limit of one request to the tracking server, in seconds."""
    return float_setting(ENV_REQUEST_TIMEOUT, DEFAULT_REQUEST_TIMEOUT) or DEFAULT_REQUEST_TIMEOUT


def retry_max_wait():
    """Longest wait between two attempts, in seconds."""
    return float_setting(ENV_RETRY_MAX_WAIT, DEFAULT_RETRY_MAX_WAIT)


def journal_max_bytes():
    """Disk bound of one run's journal in bytes (0: no bound)."""
    text = os.environ.get(ENV_JOURNAL_MAX_MB)
    if not text:
        return DEFAULT_JOURNAL_MAX_MB * 1024 * 1024
    try:
        megabytes = int(text)
    except ValueError:
        raise ValueError("%s must be a whole number of MiB, not %r" % (ENV_JOURNAL_MAX_MB, text)) from None
    if megabytes < 0:
        raise ValueError("%s must not be negative, not %r" % (ENV_JOURNAL_MAX_MB, text))
    return megabytes * 1024 * 1024


def journal_root():
    """The folder that holds the journals: ``ZOLT_TRACKING_DIR``, else
    ``zolt_experiment_tracking`` in the user's cache folder (``$XDG_CACHE_HOME`` or
    ``~/.cache``)."""
    root = os.environ.get(ENV_TRACKING_DIR)
    if not root:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        root = os.path.join(cache, "zolt_experiment_tracking")
    return os.path.abspath(root)


def switch_setting(name):
    """False when the environment variable ``name`` turns something off ("0",
    "false", "no" or "off", in any case); True when it is unset or anything else."""
    return os.environ.get(name, "1").strip().lower() not in ("0", "false", "no", "off")


def sigterm_handling_enabled():
    return switch_setting(ENV_HANDLE_SIGTERM)


def auto_sync_enabled():
    """False when ``ZOLT_TRACKING_AUTO_SYNC`` turns off the take-over of the journals
    that earlier processes left."""
    return switch_setting(ENV_AUTO_SYNC)


def libcurl_library():
    """The libcurl that the sending path loads: ``ZOLT_TRACKING_LIBCURL`` (a file
    name or path), else ``None``, the system's ``libcurl.so.4``."""
    return os.environ.get(ENV_LIBCURL) or None
