"""The model service a conversation talks to: which one, its client, and which of its failures end the program."""

from __future__ import annotations

import importlib
import os
import sys
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional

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
    openai_api: Optional[str] = None   # "chat" or "responses" for OpenAI's two APIs


PROVIDERS = {
    "anthropic": Provider("anthropic", "anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "claude-sonnet-4-5"),
    "openai": Provider("openai", "openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "gpt-4.1", "chat"),
    "openai-responses": Provider("openai-responses", "openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "gpt-4.1",
                                 "responses"),
}


@dataclass(frozen=True)
class ModelChoice:
    provider: Provider
    name: str

    @property
    def label(self) -> str:
        return f"{self.provider.name}:{self.name}"


def choose_model(spec: Optional[str], environ: Mapping[str, str] = os.environ) -> ModelChoice:
    """The provider and model named by `--model PROVIDER[:NAME]`, or picked by the API keys set."""
    if spec is None:
        provider = next((p for p in PROVIDERS.values() if environ.get(p.key_variable)), PROVIDERS["anthropic"])
        return ModelChoice(provider, provider.default_model)
    provider_name, _, model_name = spec.partition(":")
    provider = PROVIDERS.get(provider_name.strip().lower())
    if provider is None:
        raise Fatal(f"Unknown model service {provider_name!r} in --model {spec}: use "
                    f"{', '.join(PROVIDERS)}, optionally followed by :MODEL.")
    return ModelChoice(provider, model_name.strip() or provider.default_model)


def _client_library(provider: Provider) -> Any:
    try:
        return importlib.import_module(provider.package)
    except ImportError:
        raise Fatal(f"The {provider.package} client library is not installed: install it with "
                    f"'{sys.executable} -m pip install {provider.package}' and run again.") from None


def _require_key(provider: Provider, environ: Mapping[str, str]) -> None:
    if not environ.get(provider.key_variable):
        raise Fatal(f"No API key for {provider.name}: set {provider.key_variable} (or choose another service "
                    f"with --model) and run again.")


class Service:
    """An async, streaming model callable for one model, and what its failures mean to the person.

    Missing API key or client library: Fatal at once. The client reads its base URL
    from the usual environment variable.
    """

    def __init__(self, choice: ModelChoice, environ: Mapping[str, str] = os.environ) -> None:
        provider = choice.provider
        _require_key(provider, environ)
        self.library = _client_library(provider)
        self.choice = choice
        if provider.openai_api is None:
            from tallwick.anthropic import async_model as anthropic_model

            self.client = self.library.AsyncAnthropic()
            self.model: Callable = anthropic_model(self.client, choice.name, stream=True,
                                                   max_tokens=ANTHROPIC_MAX_TOKENS)
        else:
            from tallwick.openai import async_model as openai_model

            self.client = self.library.AsyncOpenAI()
            self.model = openai_model(self.client, choice.name, api=provider.openai_api, stream=True)

    @property
    def url(self) -> str:
        return str(self.client.base_url).rstrip("/")

    def fatal_message(self, error: BaseException) -> Optional[str]:
        """The sentence to end the program with when `error` leaves nothing to do but fix the set-up."""
        library, provider = self.library, self.choice.provider
        if isinstance(error, library.APIConnectionError):
            return (f"Cannot reach the model service at {self.url}: check the network connection "
                    f"(or {provider.url_variable}) and run again.")
        if isinstance(error, (library.AuthenticationError, library.PermissionDeniedError)):
            return f"The model service at {self.url} refused the API key: check {provider.key_variable} and run again."
        if isinstance(error, library.NotFoundError):
            return (f"The model service at {self.url} does not know model {self.choice.name!r}: choose another "
                    f"with --model (or check {provider.url_variable}).")
        return None

    def describe(self, error: BaseException) -> str:
        """A failure the conversation survives, in one line."""
        if isinstance(error, self.library.APIStatusError):
            return f"The model service answered {error.status_code}: {error.message}"
        return f"{type(error).__name__}: {error}"
