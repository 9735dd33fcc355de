"""The exceptions a session store raises."""


class SessionError(Exception):
    """A session store could not do what was asked."""


class SessionBusy(SessionError):
    """Another run holds the session (or its lease was taken over), so this one must not write."""


class SessionStoreError(SessionError):
    """The store cannot be used: missing folder, not a tallwick store, a newer schema, a broken connection."""
