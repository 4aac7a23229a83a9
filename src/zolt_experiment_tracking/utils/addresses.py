"""Tracking server addresses as they may be shown, logged or written."""

import urllib.parse


def without_credentials(uri):
    """``uri`` without the user name and password it may carry
    (``http://alice:secret@host:5000`` gives ``http://host:5000``): the form that
    is shown, logged and written. Anything that is not such a URI is returned as
    it is."""
    if not isinstance(uri, str) or "@" not in uri:
        return uri
    try:
        parts = urllib.parse.urlsplit(uri)
    except ValueError:
        return uri
    if "@" not in parts.netloc:
        return uri
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))
