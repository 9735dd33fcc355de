"""Reading the Bearer challenge of a WWW-Authenticate header (RFC 6750, RFC 9728): its parameters by name."""

import re

_BEARER = re.compile(r"(?:^|[\s,])bearer(?=\s|$)", re.IGNORECASE)
_PARAMETER = re.compile(r'\s*,?\s*([A-Za-z0-9_.\-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,"]*))')
_ESCAPE = re.compile(r"\\(.)")


def bearer_parameters(header: str) -> dict[str, str]:
    """The auth-params of the header's Bearer challenge, names in lower case;
    empty when it has none. A later scheme's parameters are not read."""
    found = _BEARER.search(header or "")
    if found is None:
        return {}
    parameters: dict[str, str] = {}
    position = found.end()
    while True:
        match = _PARAMETER.match(header, position)
        if match is None or match.end() == position:
            return parameters
        quoted, bare = match.group(2), match.group(3)
        value = _ESCAPE.sub(r"\1", quoted) if quoted is not None else bare
        parameters.setdefault(match.group(1).lower(), value)
        position = match.end()
