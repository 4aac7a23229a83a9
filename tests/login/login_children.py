"""Processes that use the login kept on the machine, started by test_stored_login.py.

    python login_children.py init TRACKING_URI
        ``init`` without an authenticator; prints the experiment's name and the
        login name it published. Every logger writes to stderr at DEBUG.
    python login_children.py refresh GO_FILE ROUNDS USERINFO_URL
        waits until GO_FILE exists (so that several children start together), logs
        in with the stored login, then ROUNDS times forgets its access token and
        gets a new one (a refresh, which rotates the refresh token), checking each
        at the provider's userinfo endpoint; prints "ok" and the user's name.
"""
import logging
import os
import sys
import time


def init(tracking_uri):
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s %(message)s")
    from zolt_experiment_tracking.tracking.initialize import init

    experiment = init("stored-login", "from-another-process", tracking_uri=tracking_uri)
    print(experiment.name, os.environ["LOGNAME"])


def refresh(go_file, rounds, userinfo_url):
    import requests

    from zolt_experiment_tracking.auth.lookup import check_authentication

    deadline = time.monotonic() + 60
    while not os.path.exists(go_file):
        if time.monotonic() > deadline:
            sys.exit("no go")
        time.sleep(0.01)
    login = check_authentication(None)
    provider = login._Authenticator__token_provider
    for _ in range(int(rounds)):
        provider.invalidate()
        answer = requests.get(userinfo_url, headers={"Authorization": "Bearer " + login.token()}, timeout=10)
        if answer.status_code != 200:
            sys.exit("userinfo answered %d" % answer.status_code)
    print("ok", login.user.username)


if __name__ == "__main__":
    {"init": init, "refresh": refresh}[sys.argv[1]](*sys.argv[2:])
