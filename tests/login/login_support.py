"""Helpers of the tests of logins kept per machine: the device login's user, the
command line's result, and the check that no secret was shown."""

import io
import re
from typing import Any, List, Optional

DEVICE_PROMPT = re.compile(r"To log in, open (\S+) in a browser on any device and enter the code (\S+)")
SECRET_KEYS = ("access_token", "refresh_token", "id_token", "device_code", "code", "token", "client_secret")


class Result:
    def __init__(self, code: int, out: str, err: str) -> None:
        self.code, self.out, self.err = code, out, err

    def __repr__(self) -> str:
        return "Result(%r, out=%r, err=%r)" % (self.code, self.out, self.err)


class DeviceUser(io.StringIO):
    """Stands in for ``sys.stderr`` of a device login: when the prompt shows the
    address and the code, the user types the code in the browser (on "another
    device")."""

    def __init__(self, browser: Any, username: str = "ada.lovelace", approve: bool = True) -> None:
        super().__init__()
        self.browser, self.username, self.approve = browser, username, approve
        self.future = None
        self.prompt: Optional[re.Match] = None

    def write(self, text: str) -> int:
        found = DEVICE_PROMPT.search(text)
        if found and self.future is None:
            self.prompt = found
            self.future = self.browser.submit_device_login(found.group(1), found.group(2), self.username,
                                                           approve=self.approve)
        return super().write(text)

    def page(self) -> str:
        return self.future.result(timeout=self.browser.timeout + 30)


def assert_no_secret(secrets: List[str], *texts: str) -> None:
    secrets = [s for s in set(secrets) if len(s) >= 8]
    assert secrets, "no secret was seen on the wire"
    for text in texts:
        for secret in secrets:
            assert secret not in text
