"""What a test leaves behind in the process: iterations still running."""


def end_live_iterations():
    """End, KILLED, every iteration still running in this process, newest first.
    Called after a test: one that fails midway leaves its iterations running, and
    they must not deliver, nor end at exit, in the tests that follow."""
    from zolt_experiment_tracking.entities import process_exit

    for left in reversed(process_exit.live_iterations()):
        try:
            left.end("KILLED", timeout=10)
        except Exception:
            pass  # the test that left it running has failed already
