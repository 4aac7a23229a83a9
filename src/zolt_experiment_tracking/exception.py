"""Exceptions raised by the library."""


class ExperimentTrackingException(Exception):
    """A failed login, an invalid or deleted experiment, or another tracking failure.

    ``error_code`` is MLflow's protocol error code when one applies, else ``None``.
    """

    def __init__(self, message, error_code=None):
        super().__init__(message)
        self.message = message
        self.error_code = error_code

    def __str__(self):
        return str(self.message)


class ServerNotAccessibleException(ExperimentTrackingException):
    """The tracking server does not answer."""


class RestException(ExperimentTrackingException):
    """An error reply of the tracking server, built from its decoded JSON body."""

    def __init__(self, json):
        self.json = json
        error_code = json.get("error_code") if isinstance(json, dict) else None
        message = json.get("message") if isinstance(json, dict) else None
        if error_code is None:
            text = str(json)
        elif message is None:
            text = str(error_code)
        else:
            text = "%s: %s" % (error_code, message)
        super().__init__(text, error_code)
