"""The exceptions a session store raises."""


class SessionError(Exception):
    """A session store could not do what was asked."""


class SessionBusy(SessionError):
    """Another run holds the session (or its lease was taken over), so this one must not write."""


class SessionChanged(SessionBusy):
    """Another process wrote to the session since this engine loaded it, so this write was not made."""


class SessionStoreError(SessionError):
    """The store cannot be used: missing folder, not a tallwick store, a newer schema, a broken connection."""


class PendingStateRefused(SessionStoreError, ValueError):
    """A stored pending state that does not belong to its conversation (a call's tool or input is not
    what the model asked for): refused when loaded, before anything runs."""
