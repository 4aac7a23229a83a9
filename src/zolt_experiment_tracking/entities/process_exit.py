"""The iterations live in this process, and their end when the process ends.

An iteration not ended by its code is ended at the interpreter's exit (FINISHED,
or FAILED/KILLED after an unhandled exception), and on SIGTERM (KILLED), each
waiting while its delivery makes progress, children first; a fork child inherits
none of them (their runs are the parent's to end).
"""

import atexit
import os
import signal
import sys
import threading
import time

from zolt_experiment_tracking.entities.statuses import FAILED, FINISHED, KILLED
from zolt_experiment_tracking.tracking import settings as _settings

#: Seconds that the interpreter's exit and SIGTERM wait, in all, for the values of
#: iterations that were not ended; ``None``: at exit, as long as delivery makes
#: progress (``ZOLT_TRACKING_END_TIMEOUT``), on SIGTERM
#: ``ZOLT_TRACKING_SIGTERM_TIMEOUT``.
exit_timeout = None

# Iterations not yet ended, by id, in start order: ended at interpreter exit.
_live = {}
_live_lock = threading.RLock()  # re-entered by the SIGTERM handler
_exit_hook_registered = False


def live_iterations():
    """The iterations not yet ended, in start order."""
    with _live_lock:
        return list(_live.values())


def forget(iteration):
    """``iteration`` has ended: the process's end leaves it alone."""
    with _live_lock:
        _live.pop(id(iteration), None)


def register(iteration):
    """End ``iteration`` with the process unless it ends first."""
    global _exit_hook_registered
    with _live_lock:
        _live[id(iteration)] = iteration
        first = not _exit_hook_registered
        _exit_hook_registered = True
    if first:
        atexit.register(_end_all_at_exit)
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=_after_fork_in_child)
    install_sigterm_handler()


def _exit_status():
    """How the interpreter is leaving: FINISHED, or FAILED/KILLED after an unhandled
    exception of a script."""
    if hasattr(sys, "ps1"):  # interactive: errors shown at the prompt were not fatal
        return FINISHED
    last = getattr(sys, "last_type", None)
    if last is None:
        return FINISHED
    return KILLED if issubclass(last, KeyboardInterrupt) else FAILED


def _end_all(status, stall, deadline=None):
    """End every live iteration of this process, children first, each waiting while
    delivery makes progress (``stall`` seconds without it at most), until the
    monotonic ``deadline`` when there is one; never raises. Ctrl-C ends the waits."""
    from zolt_experiment_tracking.tracking import leftovers

    leftovers.stop()  # a journal half-sent stays for the next job
    iterations = live_iterations()
    if not iterations:
        return
    for iteration in iterations:  # all senders send at once
        try:
            iteration._sender.hurry()
        except Exception:
            pass
    interrupted = False
    for iteration in reversed(iterations):  # children first
        if iteration._ending:
            continue  # its end() is under way (the code a signal interrupted, say), bounded too
        try:
            # after Ctrl-C the others only record their end: nothing waits any more
            _, stopped = iteration._end(status, 0.0 if interrupted else stall, deadline)
            interrupted = interrupted or stopped
        except KeyboardInterrupt:
            interrupted = True
        except Exception as exc:
            sys.stderr.write(
                "zolt_experiment_tracking: ending iteration %r (run %s) failed: %s: %s\n"
                % (iteration.name, iteration.run_id, type(exc).__name__, exc)
            )


def _end_all_at_exit():
    try:
        if exit_timeout is None:
            _end_all(_exit_status(), _settings.end_timeout())
        else:
            _end_all(_exit_status(), _settings.end_timeout(), time.monotonic() + exit_timeout)
    except BaseException as exc:  # nothing raises at exit
        sys.stderr.write("zolt_experiment_tracking: at exit: %s: %s\n" % (type(exc).__name__, exc))


# The handler that ours replaced (a handler of the user's), or None for the default.
_chained_sigterm = None
_sigterm_installed = False


def _on_sigterm(signum, frame):
    try:
        # a hard bound in all: the scheduler's kill follows soon
        budget = _settings.sigterm_timeout() if exit_timeout is None else exit_timeout
        _end_all(KILLED, _settings.end_timeout(), time.monotonic() + budget)
    except BaseException as exc:
        sys.stderr.write("zolt_experiment_tracking: on SIGTERM: %s: %s\n" % (type(exc).__name__, exc))
    chained = _chained_sigterm
    if chained is not None:
        return chained(signum, frame)
    # What the process would have done: die of SIGTERM.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)
    return None


def install_sigterm_handler():
    """On SIGTERM, end the live iterations KILLED (sending what was logged, within
    the exit time limit), then do what the process would have done. Installed from
    the main thread only, over the default handler or a handler of the user's (which
    is then called after ours); ``ZOLT_TRACKING_HANDLE_SIGTERM=0`` turns it off."""
    global _chained_sigterm, _sigterm_installed
    if _sigterm_installed or not _settings.sigterm_handling_enabled():
        return
    if threading.current_thread() is not threading.main_thread():
        return
    try:
        current = signal.getsignal(signal.SIGTERM)
    except (ValueError, OSError):
        return
    if current is signal.SIG_DFL:
        chained = None
    elif callable(current) and current is not _on_sigterm:
        chained = current
    else:
        return  # ignored, or set outside Python: not ours to change
    try:
        signal.signal(signal.SIGTERM, _on_sigterm)
    except (ValueError, OSError):
        return
    _chained_sigterm = chained
    _sigterm_installed = True


def _after_fork_in_child():
    global _live_lock
    _live_lock = threading.RLock()  # re-entered by the SIGTERM handler
    for iteration in _live.values():
        iteration._inherited = True
    _live.clear()
