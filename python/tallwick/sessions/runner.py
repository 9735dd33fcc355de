"""Who runs an approved tool call of a session now: the process's holder identity and the call's id."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Optional

from tallwick.sessions.holder import Holder, holder_alive


@dataclass(frozen=True)
class Runner:
    """The owner of a call stored as running. Its process renews the expiry while the call
    runs; until it lapses (or, on this machine, until the process ends) no other process
    may settle the call as interrupted."""

    call_id: str
    holder: Holder

    @classmethod
    def this_process(cls, call_id: str) -> "Runner":
        return cls(call_id, Holder.this_process())

    def encode(self) -> str:
        holder = self.holder
        return json.dumps({"call": self.call_id, "token": holder.token, "machine": holder.machine,
                           "pid": holder.pid, "started": holder.started}, sort_keys=True, separators=(",", ":"))

    @classmethod
    def decode(cls, text: Optional[str]) -> Optional["Runner"]:
        """None for no owner, and for a text this version cannot read (its call is then settled)."""
        if text is None:
            return None
        try:
            fields = json.loads(text)
            return cls(str(fields["call"]), Holder(str(fields["token"]), str(fields["machine"]), int(fields["pid"]),
                                                   str(fields["started"])))
        except (ValueError, TypeError, KeyError):
            return None

    def alive(self, expires: float) -> bool:
        return holder_alive(self.holder, expires)

    def describe(self) -> str:
        return self.holder.describe()
