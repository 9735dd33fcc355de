"""Connection strings shown without their password."""

from __future__ import annotations

import re

HIDDEN = "***"
PASSWORD_PARAMETER = re.compile(r"(password\s*=\s*)('(?:\\.|[^'\\])*'?|\S+)", re.IGNORECASE)
PASSWORD_IN_URL = re.compile(r"(\b[a-z][a-z0-9+.-]*://[^:/@\s]*:)([^@\s]*)(@)", re.IGNORECASE)
SHOWN_PARAMETERS = ("host", "hostaddr", "port", "dbname", "user")


def _parameters(dsn: str) -> dict:
    try:
        from psycopg.conninfo import conninfo_to_dict
        return {key: str(value) for key, value in conninfo_to_dict(dsn).items()}
    except Exception:
        return {}


def describe_dsn(dsn: str) -> str:
    """Where a connection string points (host, port, database, user), never its password."""
    parameters = _parameters(dsn)
    shown = " ".join(f"{key}={parameters[key]}" for key in SHOWN_PARAMETERS if parameters.get(key))
    return f"({shown or 'default connection'})"


def redact(text: str, dsn: str = "") -> str:
    """`text` with any password written in it, or taken from `dsn`, replaced by ***."""
    password = _parameters(dsn).get("password", "") if dsn else ""
    if password:
        text = text.replace(password, HIDDEN)
    text = PASSWORD_PARAMETER.sub(lambda match: match.group(1) + HIDDEN, text)
    return PASSWORD_IN_URL.sub(lambda match: match.group(1) + HIDDEN + match.group(3), text)
