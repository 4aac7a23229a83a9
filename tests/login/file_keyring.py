"""A keyring backend for the tests: secrets in a JSON file named by
``TEST_KEYRING_FILE``, so that several processes share them as they would share
the desktop's keyring. ``TEST_KEYRING_LOCKED=1`` makes it refuse, as a locked
keyring does."""

import json
import os

from keyring.backend import KeyringBackend
from keyring.errors import KeyringLocked, PasswordDeleteError


class FileKeyring(KeyringBackend):
    priority = 1

    def _load(self):
        try:
            with open(os.environ["TEST_KEYRING_FILE"]) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def _check(self):
        if os.environ.get("TEST_KEYRING_LOCKED") == "1":
            raise KeyringLocked("the test keyring is locked")

    def get_password(self, service, username):
        self._check()
        return self._load().get(service + "\n" + username)

    def set_password(self, service, username, password):
        self._check()
        data = self._load()
        data[service + "\n" + username] = password
        with open(os.environ["TEST_KEYRING_FILE"], "w") as f:
            json.dump(data, f)

    def delete_password(self, service, username):
        self._check()
        data = self._load()
        if data.pop(service + "\n" + username, None) is None:
            raise PasswordDeleteError("not found")
        with open(os.environ["TEST_KEYRING_FILE"], "w") as f:
            json.dump(data, f)
