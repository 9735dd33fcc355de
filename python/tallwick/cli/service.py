"""The model service a conversation talks to: which one, its client, and which of its failures end the program."""

from __future__ import annotations

import asyncio
import concurrent.futures
import importlib
import importlib.util
import os
import sys
import threading
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional

from tallwick._model_identity import ModelIdentity
from tallwick.cli.errors import Fatal

# Room for a whole file written in one tool call; the answer streams, so a long one is fine.
ANTHROPIC_MAX_TOKENS = 16384


@dataclass(frozen=True)
class Provider:
    name: str
    package: str             # the client library
    key_variable: str
    url_variable: str
    default_model: str
    default_url: str
    openai_api: Optional[str] = None   # "chat" or "responses" for OpenAI's two APIs


PROVIDERS = {
    "anthropic": Provider("anthropic", "anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "claude-sonnet-4-5",
                          "https://api.anthropic.com"),
    "openai": Provider("openai", "openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "gpt-4.1",
                       "https://api.openai.com/v1", "chat"),
    "openai-responses": Provider("openai-responses", "openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "gpt-4.1",
                                 "https://api.openai.com/v1", "responses"),
}


@dataclass(frozen=True)
class ModelChoice:
    provider: Provider
    name: str

    @property
    def label(self) -> str:
        return f"{self.provider.name}:{self.name}"


def choose_model(asked: Optional[str], environ: Mapping[str, str] = os.environ) -> ModelChoice:
    """The provider and model named by `--model PROVIDER[:NAME]`, or picked by the API keys set."""
    if asked is None:
        provider = next((p for p in PROVIDERS.values() if environ.get(p.key_variable)), PROVIDERS["anthropic"])
        return ModelChoice(provider, provider.default_model)
    provider_name, _, model_name = asked.partition(":")
    named = PROVIDERS.get(provider_name.strip().lower())
    if named is None:
        raise Fatal(f"Unknown model service {provider_name!r} in --model {asked}: use "
                    f"{', '.join(PROVIDERS)}, optionally followed by :MODEL.")
    return ModelChoice(named, model_name.strip() or named.default_model)


def _require_library(provider: Provider) -> None:
    # Only looked up here: the import itself takes seconds and happens in the background.
    if importlib.util.find_spec(provider.package) is None:
        raise Fatal(f"The {provider.package} client library is not installed: install it with "
                    f"'{sys.executable} -m pip install {provider.package}' and run again.")


def _require_key(provider: Provider, environ: Mapping[str, str]) -> None:
    if not environ.get(provider.key_variable):
        raise Fatal(f"No API key for {provider.name}: set {provider.key_variable} (or choose another service "
                    f"with --model) and run again.")


@dataclass(frozen=True)
class Connection:
    library: Any       # the client library's module: its error classes say what went wrong
    client: Any
    model: Callable    # the adapter's async, streaming model callable


def _connect(choice: ModelChoice) -> Connection:
    library = importlib.import_module(choice.provider.package)
    if choice.provider.openai_api is None:
        from tallwick.anthropic import async_model as anthropic_model

        client = library.AsyncAnthropic()
        return Connection(library, client, anthropic_model(client, choice.name, stream=True,
                                                           max_tokens=ANTHROPIC_MAX_TOKENS))
    from tallwick.openai import async_model as openai_model

    client = library.AsyncOpenAI()
    return Connection(library, client, openai_model(client, choice.name, api=choice.provider.openai_api,
                                                    stream=True))


class Service:
    """The model as an async, streaming model callable, and what its failures mean to the person.

    A missing API key or client library is Fatal at once. The client library loads in
    a background thread (it takes seconds), so the prompt is there before it is; the
    first model call waits for it. The client reads its base URL from the usual
    environment variable.
    """

    def __init__(self, choice: ModelChoice, environ: Mapping[str, str] = os.environ) -> None:
        _require_key(choice.provider, environ)
        _require_library(choice.provider)
        self.choice = choice
        # What traces say of the model calls (see tallwick._model_identity).
        self._tallwick_model_identity = ModelIdentity(
            "anthropic" if choice.provider.openai_api is None else "openai", choice.name,
            input_tokens_include_cache=choice.provider.openai_api is not None)
        self._default_url = environ.get(choice.provider.url_variable) or choice.provider.default_url
        self._connection: concurrent.futures.Future = concurrent.futures.Future()
        threading.Thread(target=self._load, name="tallwick-client", daemon=True).start()

    def _load(self) -> None:
        try:
            self._connection.set_result(_connect(self.choice))
        except BaseException as error:
            self._connection.set_exception(error)

    async def _connected(self) -> Connection:
        if not self._connection.done():
            # Shielded: a cancelled turn must not cancel the loading everyone waits for.
            await asyncio.shield(asyncio.wrap_future(self._connection))
        try:
            return self._connection.result()
        except Exception as error:
            package = self.choice.provider.package
            raise Fatal(f"The {package} client library cannot be loaded ({error}): reinstall it with "
                        f"'{sys.executable} -m pip install --force-reinstall {package}' and run again.") from None

    async def model(self, messages: list, tools: list, *, on_text: Optional[Callable[[str], Any]] = None,
                    on_usage: Optional[Callable[[dict], Any]] = None) -> Any:
        connection = await self._connected()
        return await connection.model(messages, tools, on_text=on_text, on_usage=on_usage)

    def _loaded(self) -> Optional[Connection]:
        if self._connection.done() and self._connection.exception() is None:
            return self._connection.result()
        return None

    @property
    def url(self) -> str:
        connection = self._loaded()
        return str(connection.client.base_url if connection else self._default_url).rstrip("/")

    def fatal_message(self, error: BaseException) -> Optional[str]:
        """The sentence to end the program with when `error` leaves nothing to do but fix the set-up."""
        problem = self._set_up_problem(error)
        if problem is None:
            return None
        sentence, restart = problem
        return f"{sentence} and run again." if restart else f"{sentence}."

    def _set_up_problem(self, error: BaseException) -> Optional[tuple[str, bool]]:
        """What in the set-up `error` says is wrong, and whether fixing it takes a restart."""
        connection, provider = self._loaded(), self.choice.provider
        if connection is None:
            return None
        library = connection.library
        if isinstance(error, library.APIConnectionError):
            return (f"Cannot reach the model service at {self.url}: check the network connection "
                    f"(or {provider.url_variable})", True)
        if isinstance(error, (library.AuthenticationError, library.PermissionDeniedError)):
            return f"The model service at {self.url} refused the API key: check {provider.key_variable}", True
        if isinstance(error, library.NotFoundError):
            return (f"The model service at {self.url} does not know model {self.choice.name!r}: choose another "
                    f"with --model (or check {provider.url_variable})", False)
        return None

    def describe(self, error: BaseException) -> str:
        """A failure the conversation survives, in one line."""
        connection = self._loaded()
        problem = self._set_up_problem(error)
        if problem is not None:
            text = f"{problem[0]}."
        elif connection is not None and isinstance(error, connection.library.APIStatusError):
            text = f"The model service failed ({error.status_code}): {error.message}"
        else:
            text = f"{type(error).__name__}: {error}"
        return " ".join(text.split())
