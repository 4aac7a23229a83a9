"""What is wrong with delivery, said so that the user knows what to do.

One text for each kind of problem, used alike by the delivery warning, the line
that ``end()`` writes, ``iteration.delivery.problem`` and ``sync``: a server that
cannot be reached (no connection, no answer in time), a server that refuses the
login (a 401 that a fresh token does not cure), a login without permission for
the run (403), and a server that answers with errors.
"""

SYNC_COMMAND = "python -m zolt_experiment_tracking sync"


def login_command():
    """The command that logs in again, for the login in use in the process."""
    from zolt_experiment_tracking.tracking.refusals import LOGIN_COMMAND, login_command_in_use

    try:
        command = login_command_in_use()
    except Exception:  # a hint only
        command = None
    return command or LOGIN_COMMAND


def login_refused(reason=None):
    """A 401 that a fresh token did not cure."""
    return "the server refuses the login (status 401%s): log in again with: %s" % (
        ": " + reason if reason and reason != "status 401" else "", login_command(),
    )


def permission_refused(run_id, experiment=None, reason=None):
    """A 403 on the run's requests."""
    what = "run %s" % (run_id,)
    if experiment:
        what += " of experiment %s" % (experiment,)
    return "the login has no permission to write to %s (status 403%s): ask the server's administrators for it" % (
        what, ": " + reason if reason and reason != "status 403" else "",
    )


def unreachable(uri, reason):
    """No connection, or no answer in time."""
    return "the server at %s cannot be reached (%s)" % (uri, reason)


def describe(outcome, uri, run_id, experiment=None, login_lasts=True):
    """The text of a failed request's ``outcome`` (see ``server.Outcome``)."""
    status = outcome.status
    reason = outcome.reason or ""
    bare = _bare_reason(status, reason)
    if status is None:
        return unreachable(uri, reason)
    if status == 401 and login_lasts:
        return login_refused(bare)
    if status == 403:
        return permission_refused(run_id, experiment, bare)
    if status >= 500:
        return "the server at %s answers with errors (%s)" % (uri, reason)
    return reason or ("status %d" % status)


def _bare_reason(status, reason):
    # Outcomes of passing faults say "status N: why"; the texts above say the status themselves.
    prefix = "status %s: " % (status,)
    return reason[len(prefix):] if reason.startswith(prefix) else reason
