"""Eight tables tidied through a chat model that answers in 200 ms: the
workbook call runs them in its pool of eight workers, against the same
per-table work done one table after the other.

The hosted model is replaced by a LangChain chat model that sleeps 200 ms and
answers "already tidy"; everything else (messages, structured output, usage
callback, tidying and clean-up) is real. Prints both times and their ratio.

    python benchmarks/bench_tidy_pool.py [--delay SECONDS]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import time

import langchain_google_genai
import pandas as pd
from langchain_core.language_models.chat_models import BaseChatModel
from langchain_core.messages import AIMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.runnables import RunnableLambda

from vantorel.collection import gridkit

TABLES = 8


class SlowChatModel(BaseChatModel):
    delay: float

    @property
    def _llm_type(self) -> str:
        return "slow"

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        time.sleep(self.delay)
        content = json.dumps({"table_structures": [], "column_names_index": "1"})
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content=content))])

    def with_structured_output(self, schema, **kwargs):
        return self | RunnableLambda(lambda message: schema.model_validate_json(message.content))


def sheets() -> dict[str, pd.DataFrame]:
    return {f"Sheet{i}": pd.DataFrame([["k", "v"], ["a", i], ["b", i + 1]], dtype=object) for i in range(TABLES)}


def one_after_the_other(data: dict[str, pd.DataFrame]) -> dict[str, pd.DataFrame]:
    result = {}
    for name, sheet in data.items():
        for t, table in enumerate(gridkit._find_tables_flood_fill(sheet)):
            tidy, _ = gridkit._clean_excel_df_with_tidying(table)
            result[f"{name}_table{t + 1}"] = gridkit._clean_dataframe_for_parquet(tidy)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay", type=float, default=0.2)
    args = parser.parse_args()
    langchain_google_genai.ChatGoogleGenerativeAI = lambda **kwargs: SlowChatModel(delay=args.delay)
    data = sheets()
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        pooled = gridkit.tidy_excel_data(data)
        pooled_time = time.perf_counter() - start
        start = time.perf_counter()
        sequential = one_after_the_other(data)
        sequential_time = time.perf_counter() - start
    assert list(pooled) == list(sequential)
    for key in pooled:
        pd.testing.assert_frame_equal(pooled[key], sequential[key])
    print(f"{TABLES} tables, model answering in {args.delay * 1000:.0f} ms:")
    print(f"  tidy_excel_data (pool of 8)   {pooled_time:6.2f} s")
    print(f"  one table after the other     {sequential_time:6.2f} s")
    print(f"  ratio                         {sequential_time / pooled_time:6.1f}x")


if __name__ == "__main__":
    main()
