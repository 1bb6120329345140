"""The vocabulary of the log records is one table (velmora/vocabulary.h,
which the C++ makes its records with) and the command line's mirror of it
(velmora._cli.vocabulary): the same items and events, each named as its
value in upper case."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from velmora._cli.vocabulary import Event, Item

pytestmark = pytest.mark.main_only

TABLE = Path(__file__).resolve().parents[1] / "python" / "src" / "velmora" / "vocabulary.h"


def table(macro: str) -> list[str]:
    """The names X(...) lists in the definition of `macro`."""
    text = TABLE.read_text()
    body = text[text.index(f"#define {macro}(X)"):]
    body = body[:body.index("\n\n")]
    return re.findall(r"\bX\((\w+)\)", body)


def mirror(cls: type) -> dict[str, str]:
    return {name: value for name, value in vars(cls).items() if name.isupper()}


@pytest.mark.parametrize("macro, cls", [("VELMORA_ITEMS", Item), ("VELMORA_EVENTS", Event)])
def test_the_mirror_is_the_table(macro, cls):
    names = table(macro)
    assert names and len(names) == len(set(names))
    assert mirror(cls) == {name.upper(): name for name in names}
