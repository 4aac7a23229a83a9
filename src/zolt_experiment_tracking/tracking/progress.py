"""What the end of a run shows while it waits for its values to reach the server.

Nothing for a short wait. After ``delay`` seconds: on a terminal, a bar redrawn in
place (values sent of those waiting, the rate, the time left); elsewhere (the log
of a batch job), a line every ``every`` seconds.
"""

import sys
import time


def _count(number):
    return "{:,}".format(int(number))


def _duration(seconds):
    seconds = int(round(seconds))
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 3600:
        return "%d min %02d s" % divmod(seconds, 60)
    hours, rest = divmod(seconds, 3600)
    return "%d h %02d min" % (hours, rest // 60)


class EndProgress:
    """Called as ``progress(done, total)`` by the wait; :meth:`finish` when it ends."""

    def __init__(self, label, out=None, delay=2.0, every=10.0, width=24):
        self.label = label
        self.out = sys.stderr if out is None else out
        self.delay = delay
        self.every = every
        self.width = width
        try:
            self.tty = bool(self.out.isatty())
        except (AttributeError, ValueError):
            self.tty = False
        self.started = time.monotonic()
        self._shown = None  # when the last line or bar was written
        self._bar = False

    def __call__(self, done, total):
        now = time.monotonic()
        if now - self.started < self.delay:
            return
        if self._shown is not None and now - self._shown < (0.2 if self.tty else self.every):
            return
        self._shown = now
        elapsed = now - self.started
        rate = done / elapsed if elapsed > 0 else 0.0
        left = "time left unknown" if rate <= 0 else "about %s left" % _duration((total - done) / rate)
        try:
            if self.tty:
                filled = self.width if total <= 0 else int(self.width * min(done, total) / total)
                self.out.write(
                    "\r%s [%s%s] %s/%s values sent, %s/s, %s\x1b[K"
                    % (self.label, "#" * filled, "." * (self.width - filled), _count(done), _count(total),
                       _count(rate), left)
                )
                self._bar = True
            else:
                self.out.write(
                    "%s: %s of %s values sent, %s values/s, %s\n"
                    % (self.label, _count(done), _count(total), _count(rate), left)
                )
            self.out.flush()
        except (OSError, ValueError):  # a closed or broken stderr: nothing to show on
            self.tty = False
            self._shown = float("inf")

    def finish(self):
        """End the bar's line."""
        if self._bar:
            self._bar = False
            try:
                self.out.write("\n")
                self.out.flush()
            except (OSError, ValueError):
                pass
