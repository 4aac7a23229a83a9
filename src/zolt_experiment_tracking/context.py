"""The process's current tracking client, shared by every start of tracking."""


class CurrentClient:
    """Stands for the tracking client of the latest start.

    Falsy until a start hands it a client through ``update``; afterwards it answers
    for that client: ``authenticator`` and every other attribute are the client's.
    """

    __slots__ = ("_client",)

    def __init__(self):
        self._client = None

    def __bool__(self):
        return self._client is not None

    @property
    def client(self):
        """The client of the latest start, or ``None`` before the first."""
        return self._client

    @property
    def authenticator(self):
        return None if self._client is None else self._client.authenticator

    def update(self, client):
        """Take over ``client`` as the current client."""
        if client is None:
            raise TypeError("update() needs a client, not None")
        self._client = client

    def __getattr__(self, name):
        client = object.__getattribute__(self, "_client")
        if client is None:
            raise AttributeError("no tracking client yet: call init() first (looking up %r)" % (name,))
        return getattr(client, name)

    def __repr__(self):
        return "<CurrentClient %r>" % (self._client,)


current_client = CurrentClient()
