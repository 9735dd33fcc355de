"""OAuth 2.1 for MCP servers that need a sign-in: discovery, client identity, PKCE, refresh, step-up, client credentials."""

import dataclasses
import hmac
import threading
from collections.abc import Callable, Sequence
from typing import Any

from tallwick.oauth._binding import bound_issuer, check_credentials_go_to
from tallwick.oauth._challenge import bearer_parameters
from tallwick.oauth._client import ClientIdentity, TokenRefused, request_tokens
from tallwick.oauth._discovery import ServerMetadata, canonical_resource, discover
from tallwick.oauth._errors import OAuthError
from tallwick.oauth._http import check_url
from tallwick.oauth._keys import signing_key
from tallwick.oauth._library import authlib_module
from tallwick.oauth._registration import register, registration_key, secret_method
from tallwick.oauth._store import MemoryTokenStore, TokenStore, store_locked
from tallwick.oauth._terminal import LoopbackCallback, person_reachable, terminal_redirect
from tallwick.oauth._tokens import Tokens

RedirectHandler = Callable[[str], object]
CallbackHandler = Callable[[], tuple[str, str]]

_GRANTS = ("authorization_code", "client_credentials")
# A token this close to its expiry (or a tenth of its lifetime, when less) is renewed before it is sent.
_RENEW_MARGIN_SECONDS = 60.0
# Step-ups on 403 insufficient_scope for one server, each to a wider set of scopes.
_MAX_STEP_UPS = 3


def _scope_text(scopes: str | Sequence[str] | None) -> str | None:
    if scopes is None:
        return None
    if isinstance(scopes, str):
        return scopes.strip() or None
    if not all(isinstance(scope, str) for scope in scopes):
        raise TypeError("scopes must be a str or a list of str")
    return " ".join(scopes) or None


class OAuth:
    """Signs in to an MCP server over OAuth 2.1, by the MCP authorization flow,
    for ``Engine.add_mcp_server(name, url, auth=...)``.

    The first request goes without a token; the server's 401 says where its
    authorization server is (RFC 9728, RFC 8414, OpenID discovery). The client
    is ``client_id`` (and ``client_secret`` or ``private_key``) when given,
    else ``client_metadata_url`` where the server accepts such documents, else
    registered on the fly (RFC 7591). ``grant="authorization_code"`` signs the
    user in with PKCE (S256): ``redirect_handler(url)`` shows the address and
    ``callback_handler()`` returns the redirect's ``(code, state)``; without
    them the address is printed (and opened in a browser) and the answer taken
    on a loopback redirect URI. ``grant="client_credentials"`` is for servers
    used by programs. Tokens are refreshed before they expire and when
    refused, widened on 403 insufficient_scope, and kept in ``token_store``
    (in memory unless given; ``FileTokenStore(path)`` keeps them on disk).
    A client secret or private key goes only to ``issuer`` (else the first
    authorization server met, remembered in the store) and the token endpoint
    its own metadata names.
    """

    def __init__(
        self,
        *,
        client_id: str | None = None,
        client_secret: str | None = None,
        private_key: str | bytes | dict[str, Any] | None = None,
        signing_algorithm: str | None = None,
        grant: str = "authorization_code",
        scopes: str | Sequence[str] | None = None,
        client_metadata_url: str | None = None,
        client_name: str = "tallwick",
        redirect_uri: str | None = None,
        redirect_handler: RedirectHandler | None = None,
        callback_handler: CallbackHandler | None = None,
        token_store: TokenStore | None = None,
        timeout: float = 30.0,
        issuer: str | None = None,
    ):
        authlib_module("oauth2")  # without the library, say so now rather than at the first request
        if grant not in _GRANTS:
            raise ValueError(f"grant must be one of {', '.join(_GRANTS)}, not {grant!r}")
        if client_secret is not None and private_key is not None:
            raise ValueError("give client_secret or private_key, not both")
        if (client_secret is not None or private_key is not None) and not client_id:
            raise ValueError("client_secret and private_key belong to a client_id")
        if grant == "client_credentials" and (not client_id or (client_secret is None and private_key is None)):
            raise ValueError("grant='client_credentials' needs client_id and client_secret or private_key")
        if callback_handler is not None and redirect_uri is None:
            raise ValueError("a callback_handler of your own needs the redirect_uri it answers on")
        for name, handler in (("redirect_handler", redirect_handler), ("callback_handler", callback_handler)):
            if handler is not None and not callable(handler):
                raise TypeError(f"{name} must be callable")
        if token_store is not None and not isinstance(token_store, TokenStore):
            raise TypeError("token_store must have load, save and delete")
        if issuer is not None:
            if not isinstance(issuer, str):
                raise TypeError("issuer must be a str (the authorization server's issuer URL)")
            check_url(issuer, "the issuer")
        self.client_id = client_id
        self.grant = grant
        self.scopes = _scope_text(scopes)
        self.client_metadata_url = client_metadata_url
        self.client_name = client_name
        self.token_store: TokenStore = token_store if token_store is not None else MemoryTokenStore()
        self.timeout = timeout
        self.issuer = issuer
        self._client_secret = client_secret
        self._signing_key, self._signing_algorithm = None, signing_algorithm
        if private_key is not None:
            self._signing_key, default_algorithm = signing_key(private_key)
            self._signing_algorithm = signing_algorithm or default_algorithm
        # A person signing in has `timeout` to finish, like every other part of the request.
        self._loopback = LoopbackCallback(wait_seconds=timeout) if callback_handler is None else None
        self._asks_by_default = redirect_handler is None and callback_handler is None
        self._redirect_uri = redirect_uri
        self._redirect_handler = redirect_handler or terminal_redirect
        self._callback_handler: CallbackHandler = callback_handler or self._loopback  # type: ignore[assignment]
        self._lock = threading.RLock()
        self._metadata: dict[str, ServerMetadata] = {}
        self._tokens: dict[str, Tokens] = {}
        self._requested_scope: dict[str, str | None] = {}
        self._step_ups: dict[str, set[frozenset[str]]] = {}
        # Headers given since a token was obtained here: a 401 on its first use is no reason to sign in again.
        self._uses: dict[str, int] = {}
        # Entries the store could not take when they were made (a full disk): saved at the next chance.
        self._unsaved: dict[str, dict[str, Any]] = {}

    def __repr__(self) -> str:
        return (f"OAuth(grant={self.grant!r}, client_id={self.client_id!r}, scopes={self.scopes!r}, "
                f"token_store={self.token_store!r})")

    # The two calls the engine makes -------------------------------------------------------

    def authorization_header(self, url: str) -> str | None:
        """The Authorization header for a request to `url`, renewing a token
        about to expire; None before the first sign-in."""
        with self._lock:
            self._save_unsaved(url, quietly=True)
            tokens = self._stored_tokens(url)
            if tokens is not None and tokens.expires_soon(_RENEW_MARGIN_SECONDS):
                tokens = self._renew(url, tokens, refused=False)
            if tokens is None:
                return None
            if url in self._uses:
                self._uses[url] += 1
            return f"Bearer {tokens.access_token}"

    def handle_challenge(self, url: str, status: int, www_authenticate: str) -> bool:
        """The server refused a request with `status` and this WWW-Authenticate
        header: signs in, renews or widens the authorization as it asks, and
        says whether the request should be sent again."""
        with self._lock:
            challenge = bearer_parameters(www_authenticate)
            if status == 403:
                return self._step_up(url, challenge)
            if status != 401:
                return False
            tokens = self._stored_tokens(url)
            if tokens is not None:
                if self._uses.get(url, 2) <= 1:
                    raise OAuthError(f"the MCP server at {url} refused the token the authorization server "
                                     f"just issued ({challenge.get('error', 'HTTP 401')})")
                if tokens.refresh_token and self._renew(url, tokens, refused=True) is not None:
                    return True
                if self._drop_unless_renewed_elsewhere(url, tokens):
                    return True
            self._authorize(url, challenge, None)
            return True

    # Tokens --------------------------------------------------------------------------------

    def _token_key(self, url: str) -> str:
        return f"tokens {canonical_resource(url)}"

    def _stored_tokens(self, url: str) -> Tokens | None:
        if url not in self._tokens:
            kept = self.token_store.load(self._token_key(url))
            if not kept or not isinstance(kept.get("access_token"), str):
                return None
            self._tokens[url] = Tokens.from_json(kept)
            if isinstance(kept.get("metadata"), dict) and url not in self._metadata:
                self._metadata[url] = ServerMetadata(**kept["metadata"])
            self._requested_scope.setdefault(url, kept.get("requested_scope"))
        return self._tokens[url]

    def _entry(self, url: str, tokens: Tokens, metadata: ServerMetadata) -> dict[str, Any]:
        return tokens.to_json() | {"metadata": dataclasses.asdict(metadata),
                                   "requested_scope": self._requested_scope.get(url)}

    def _keep_tokens(self, url: str, tokens: Tokens, metadata: ServerMetadata) -> Tokens:
        self._tokens[url] = tokens
        self._uses[url] = 0
        self._unsaved[url] = self._entry(url, tokens, metadata)
        self._save_unsaved(url, quietly=False)
        return tokens

    def _save_unsaved(self, url: str, *, quietly: bool) -> None:
        """Saves the entry the store could not take before. Tokens the authorization server
        issued stay in use when they cannot be saved (a rotated refresh token lost would end
        the sign-in); the first failure is raised, later ones wait for the next chance."""
        entry = self._unsaved.get(url)
        if entry is None:
            return
        try:
            self.token_store.save(self._token_key(url), entry)
        except Exception as error:
            if quietly:
                return
            reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            raise OAuthError(f"the new tokens for the MCP server at {url} could not be saved in {self.token_store!r} "
                             f"({reason}); they are in use here and saved at the next chance") from None
        del self._unsaved[url]

    def _drop_unless_renewed_elsewhere(self, url: str, refused: Tokens) -> bool:
        """Tokens the server refused and that cannot be renewed here: True when another
        client saved others meanwhile (now in use); else they leave the store (only while
        it still holds them) and this client, and False."""
        with store_locked(self.token_store):
            if self._newer_in_store(url, refused) is not None:
                return True
            _, stored = self._tokens_in_store(url)
            if stored is not None:
                self.token_store.delete(self._token_key(url))
        self._forget_tokens(url)
        return False

    def _forget_tokens(self, url: str) -> None:
        self._tokens.pop(url, None)
        self._uses.pop(url, None)
        self._unsaved.pop(url, None)

    def _tokens_in_store(self, url: str) -> tuple[bool, Tokens | None]:
        """Whether the store holds an entry for `url`, and its tokens when it does."""
        kept = self.token_store.load(self._token_key(url))
        if not kept:
            return False, None
        return True, Tokens.from_json(kept) if isinstance(kept.get("access_token"), str) else None

    def _newer_in_store(self, url: str, held: Tokens) -> Tokens | None:
        """Tokens another client (another process or engine sharing the store) saved since
        these were read, taken into use; None when the store holds what this client holds."""
        if url in self._unsaved:
            return None  # the store holds older tokens than ours
        _, stored = self._tokens_in_store(url)
        if stored is None or (stored.access_token, stored.refresh_token) == (held.access_token, held.refresh_token):
            return None
        self._tokens[url] = stored
        self._uses.pop(url, None)  # not issued to this client: a 401 on it is reason to renew
        return stored

    def _renew(self, url: str, tokens: Tokens, *, refused: bool) -> Tokens | None:
        """New tokens from the refresh token (or, for client credentials, a new
        grant); None when there is no way but to sign in again. The store is read
        again under its lock first: tokens another client renewed meanwhile serve
        without spending a refresh token (which a rotating server takes once). A
        refresh the authorization server refuses after the MCP server refused the
        token means the authorization is gone: that is raised, tokens dropped."""
        metadata = self._metadata.get(url)
        if metadata is None:
            return None
        with store_locked(self.token_store):
            newer = self._newer_in_store(url, tokens)
            if newer is not None and (refused or not newer.expires_soon(_RENEW_MARGIN_SECONDS)):
                return newer
            tokens = newer or tokens
            if self.grant == "client_credentials":
                return self._keep_tokens(url, self._client_credentials(metadata, self._requested_scope.get(url)),
                                         metadata)
            if not tokens.refresh_token:
                return None
            grant = {"grant_type": "refresh_token", "refresh_token": tokens.refresh_token,
                     "resource": metadata.resource}
            try:
                renewed = request_tokens(metadata.token_endpoint, self._identity(metadata), grant, self.timeout,
                                         tokens)
            except TokenRefused as refusal:
                return self._after_refused_refresh(url, tokens, refusal, refused)
            return self._keep_tokens(url, renewed, metadata)

    def _after_refused_refresh(self, url: str, failed: Tokens, refusal: TokenRefused, refused: bool) -> Tokens | None:
        """The store read again: newer tokens another client saved serve; the entry is
        removed only while it still holds the tokens that failed."""
        present, stored = self._tokens_in_store(url)
        if stored is not None and stored.refresh_token != failed.refresh_token:
            self._tokens[url] = stored
            self._uses.pop(url, None)
            return stored
        if stored is not None:
            self.token_store.delete(self._token_key(url))
        self._forget_tokens(url)
        if not refused:
            return None
        if refusal.error != "invalid_grant":
            cause = f"the authorization server refused to renew it ({refusal.error})"
        elif not present:
            cause = ("the refresh token was already used, probably by another client (which then gave the "
                     "sign-in up)")
        else:
            cause = ("the authorization server refused the refresh token (invalid_grant): the refresh token was "
                     "already used, probably by another client that does not share this token store, or it was "
                     "revoked or has expired")
        raise OAuthError(f"the authorization for the MCP server at {url} is no longer valid: {cause}; the next "
                         "request signs in again") from None

    # Signing in ----------------------------------------------------------------------------

    def _step_up(self, url: str, challenge: dict[str, str]) -> bool:
        if challenge.get("error") != "insufficient_scope":
            return False
        tokens = self._stored_tokens(url)
        held = set((self._requested_scope.get(url) or "").split()) | set(((tokens and tokens.scope) or "").split())
        wanted = frozenset(held | set(challenge.get("scope", "").split()))
        tried = self._step_ups.setdefault(url, set())
        if wanted in tried or len(tried) >= _MAX_STEP_UPS:
            return False  # asking again for what was just refused would never end
        tried.add(wanted)
        self._authorize(url, challenge, " ".join(sorted(wanted)) or None)
        return True

    def _authorize(self, url: str, challenge: dict[str, str], scope: str | None) -> None:
        metadata = self._metadata.get(url)
        if metadata is None or challenge.get("resource_metadata"):
            metadata = discover(url, challenge.get("resource_metadata"), self.timeout)
            self._metadata[url] = metadata
        if scope is None:
            scope = self.scopes or challenge.get("scope") or " ".join(metadata.scopes_supported or []) or None
        self._requested_scope[url] = scope
        if self.grant == "client_credentials":
            tokens = self._client_credentials(metadata, scope)
        else:
            tokens = self._authorization_code(metadata, scope)
        self._keep_tokens(url, tokens, metadata)

    def _client_credentials(self, metadata: ServerMetadata, scope: str | None) -> Tokens:
        grant = {"grant_type": "client_credentials", "scope": scope, "resource": metadata.resource}
        return request_tokens(metadata.token_endpoint, self._identity(metadata), grant, self.timeout)

    def _redirect(self) -> str:
        if self._redirect_uri is not None:
            return self._redirect_uri
        assert self._loopback is not None
        return self._loopback.redirect_uri

    def _identity(self, metadata: ServerMetadata) -> ClientIdentity:
        """The pre-registered client, else the metadata document URL where the
        server takes one, else a registration of our own."""
        if self.client_id:
            if self._signing_key is not None or self._client_secret is not None:
                issuer = bound_issuer(self.token_store, self.client_id, self.issuer, metadata.issuer)
                check_credentials_go_to(metadata, self.client_id, issuer, self.issuer is not None)
            if self._signing_key is not None:
                return ClientIdentity(self.client_id, "private_key_jwt", None, self._signing_key,
                                      self._signing_algorithm, assertion_audience=metadata.issuer)
            if self._client_secret is not None:
                return ClientIdentity(self.client_id, secret_method(metadata.token_auth_methods), self._client_secret)
            return ClientIdentity(self.client_id, "none")
        if self.client_metadata_url and metadata.client_id_metadata_documents:
            return ClientIdentity(self.client_metadata_url, "none")
        if self._loopback is not None:
            self._loopback.prefer((self.token_store.load(registration_key(metadata)) or {}).get("redirect_uri"))
        grant_types = ["authorization_code", "refresh_token"]
        return register(metadata, self.token_store, self.client_name, self._redirect(), grant_types, self.timeout)

    def _authorization_code(self, metadata: ServerMetadata, scope: str | None) -> Tokens:
        if metadata.code_challenge_methods is not None and "S256" not in metadata.code_challenge_methods:
            raise OAuthError(f"the authorization server {metadata.issuer} does not offer PKCE with S256, "
                             "which signing in requires")
        if self._asks_by_default and not person_reachable():
            raise OAuthError(f"signing in to the authorization server {metadata.issuer} needs a person, and there "
                             "is no way to ask one here: no terminal, no browser and no redirect_handler")
        security = authlib_module("common.security")
        verifier = security.generate_token(64)
        state = security.generate_token(32)
        client = self._identity(metadata)
        redirect_uri = self._redirect()
        address = authlib_module("oauth2.rfc6749.parameters").prepare_grant_uri(
            metadata.authorization_endpoint, client.client_id, "code", redirect_uri=redirect_uri, scope=scope,
            state=state, code_challenge=authlib_module("oauth2.rfc7636").create_s256_code_challenge(verifier),
            code_challenge_method="S256", resource=metadata.resource)
        self._redirect_handler(address)
        code, returned_state = self._callback_handler()
        if not isinstance(code, str) or not code:
            raise OAuthError("the sign-in brought back no authorization code")
        if not isinstance(returned_state, str) or not hmac.compare_digest(returned_state, state):
            raise OAuthError("the sign-in came back with another state than it was sent with: refused")
        grant = {"grant_type": "authorization_code", "code": code, "redirect_uri": redirect_uri,
                 "code_verifier": verifier, "resource": metadata.resource}
        return request_tokens(metadata.token_endpoint, client, grant, self.timeout)
