"""The tokens a server's authorization consists of, as kept in a token store; their repr shows none of them."""

import time
from dataclasses import dataclass
from typing import Any


@dataclass(repr=False)
class Tokens:
    access_token: str
    token_type: str = "Bearer"
    refresh_token: str | None = None
    expires_at: float | None = None  # seconds since the epoch
    scope: str | None = None
    lifetime: float | None = None  # expires_in as given

    def expires_soon(self, most_seconds: float) -> bool:
        """Whether the token expires within a tenth of its lifetime (at most `most_seconds`)."""
        if self.expires_at is None:
            return False
        margin = min(most_seconds, 0.1 * self.lifetime) if self.lifetime else most_seconds
        return self.expires_at - margin <= time.time()

    def to_json(self) -> dict[str, Any]:
        return {"access_token": self.access_token, "token_type": self.token_type,
                "refresh_token": self.refresh_token, "expires_at": self.expires_at, "scope": self.scope,
                "lifetime": self.lifetime}

    @classmethod
    def from_json(cls, value: dict[str, Any]) -> "Tokens":
        return cls(value["access_token"], value.get("token_type") or "Bearer", value.get("refresh_token"),
                   value.get("expires_at"), value.get("scope"), value.get("lifetime"))

    def __repr__(self) -> str:
        refresh = "with" if self.refresh_token else "without"
        return f"Tokens(scope={self.scope!r}, expires_at={self.expires_at!r}, {refresh} a refresh token)"
