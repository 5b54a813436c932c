"""Fixtures shared by the collection tests: packages made to look absent, and a
scripted stand-in for the hosted Gemini chat model.

`get_table_structure` looks up `langchain_google_genai.ChatGoogleGenerativeAI`
at every call; the `gemini` fixture replaces that class with a factory of
`ScriptedChatModel`, a real LangChain chat model whose answers come from a
function of the messages it receives. Messages, the structured-output step and
the usage callback are LangChain's own.
"""

from __future__ import annotations

import json
import sys
import threading
import time
from typing import Any, Callable

import pytest
from langchain_core.language_models.chat_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.runnables import RunnableLambda

USAGE = {"input_tokens": 120, "output_tokens": 30, "total_tokens": 150}


class ScriptedChatModel(BaseChatModel):
    """Answers with `respond(messages)`: a dict (sent as JSON text) or an exception to raise."""

    respond: Callable[[list[BaseMessage]], Any]
    delay: float = 0.0
    model: str = "gemini-2.5-flash"

    @property
    def _llm_type(self) -> str:
        return "scripted"

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        if self.delay:
            time.sleep(self.delay)
        answer = self.respond(messages)
        if isinstance(answer, BaseException):
            raise answer
        message = AIMessage(
            content=json.dumps(answer), usage_metadata=USAGE, response_metadata={"model_name": self.model}
        )
        return ChatResult(generations=[ChatGeneration(message=message)])

    def with_structured_output(self, schema, **kwargs):
        return self | RunnableLambda(lambda message: schema.model_validate_json(message.content))


class Gemini:
    """What the tests see of the replaced chat model class."""

    def __init__(self):
        self.respond: Callable[[list[BaseMessage]], Any] = lambda messages: {
            "table_structures": [],
            "column_names_index": "1",
        }
        self.delay = 0.0
        self.created: list[dict] = []
        self.prompts: list[list[BaseMessage]] = []
        self._lock = threading.Lock()

    def __call__(self, **kwargs):
        with self._lock:
            self.created.append(kwargs)

        def respond(messages):
            with self._lock:
                self.prompts.append(messages)
            return self.respond(messages)

        return ScriptedChatModel(respond=respond, delay=self.delay, model=kwargs.get("model", ""))


@pytest.fixture
def gemini(monkeypatch):
    import langchain_google_genai

    fake = Gemini()
    monkeypatch.setattr(langchain_google_genai, "ChatGoogleGenerativeAI", fake)
    return fake


class _Absent:
    """An import finder for which the named packages are not installed."""

    def __init__(self, names):
        self.names = names

    def find_spec(self, fullname, path=None, target=None):
        if any(fullname == n or fullname.startswith(n + ".") for n in self.names):
            raise ModuleNotFoundError(f"No module named '{fullname}'", name=fullname)
        return None


@pytest.fixture
def hide_module(monkeypatch):
    """Makes `import name` fail as it does when the package is not installed."""

    def hide(*names):
        for loaded in [m for m in sys.modules if any(m == n or m.startswith(n + ".") for n in names)]:
            monkeypatch.delitem(sys.modules, loaded)
        monkeypatch.setattr(sys, "meta_path", [_Absent(names)] + sys.meta_path)

    return hide
