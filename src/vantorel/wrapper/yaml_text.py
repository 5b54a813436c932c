"""The configuration files as YAML text: every string double-quoted and every
``${`` escaped, so that Kedro's configuration loader takes each value as it is."""

from __future__ import annotations

import re

import yaml

try:
    from yaml import CSafeDumper as _SafeDumper
except ImportError:  # PyYAML built without libyaml
    from yaml import SafeDumper as _SafeDumper  # type: ignore[assignment]

_INTERPOLATION = re.compile(r"(\\*)\$\{")


def escaped(value):
    """``value`` with every ``${`` escaped: Kedro's configuration loader would read
    it as a reference to another setting."""
    if isinstance(value, str):
        return _INTERPOLATION.sub(lambda match: match.group(1) * 2 + "\\${", value)
    if isinstance(value, list):
        return [escaped(item) for item in value]
    if isinstance(value, dict):
        return {key: escaped(item) for key, item in value.items()}
    return value


def catalog_config(text: str) -> dict:
    """The configuration of a catalog file's text, as Kedro's configuration loader reads it."""
    config = yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    return unescaped(config) if isinstance(config, dict) else {}


def unescaped(value):
    """What Kedro's configuration loader reads from a value ``escaped`` wrote, for
    readers of the configuration files that take them as plain YAML."""
    if isinstance(value, str):
        return _INTERPOLATION.sub(lambda match: match.group(1)[:len(match.group(1)) // 2] + "${", value)
    if isinstance(value, list):
        return [unescaped(item) for item in value]
    if isinstance(value, dict):
        return {key: unescaped(item) for key, item in value.items()}
    return value


class _QuotedDumper(_SafeDumper):
    """Writes every string double-quoted: Kedro's loader reads plain scalars such
    as 1e3 as numbers."""


_QuotedDumper.add_representer(
    str, lambda dumper, text: dumper.represent_scalar("tag:yaml.org,2002:str", text, style='"'))


def to_yaml(mapping: dict) -> str:
    """``mapping`` as a YAML block, every string double-quoted."""
    lines: list[str] = []
    if _block(mapping, "", lines):
        return "".join(lines)
    return yaml.dump(mapping, Dumper=_QuotedDumper, sort_keys=False)


# Printable ASCII but for '"' and '\': written between double quotes as it is.
_PLAIN_TEXT = re.compile(r'[ !#-\[\]-~]*')


def _scalar(value) -> str | None:
    """``value`` as a YAML scalar, or None when it takes the YAML library to write
    it (escapes, long keys, other types)."""
    if isinstance(value, str):
        return f'"{value}"' if len(value) <= 1000 and _PLAIN_TEXT.fullmatch(value) else None
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if type(value) is int:
        return str(value)
    if type(value) is float:
        if value != value:
            return ".nan"
        if value in (float("inf"), float("-inf")):
            return ".inf" if value > 0 else "-.inf"
        text = repr(value).lower()
        return text.replace("e", ".0e", 1) if "." not in text and "e" in text else text
    return None


def _block(mapping: dict, indent: str, lines: list) -> bool:
    """Writes the common shapes of the configuration files the way the YAML library
    would read them back, a fraction of its time; False for anything else."""
    for key, value in mapping.items():
        key_text = _scalar(key) if isinstance(key, str) else None
        if key_text is None:
            return False
        if isinstance(value, dict) and value:
            lines.append(f"{indent}{key_text}:\n")
            if not _block(value, indent + "  ", lines):
                return False
        elif isinstance(value, list) and value:
            lines.append(f"{indent}{key_text}:\n")
            for item in value:
                item_text = _scalar(item)
                if item_text is None:
                    return False
                lines.append(f"{indent}- {item_text}\n")
        else:
            text = "{}" if isinstance(value, dict) else "[]" if isinstance(value, list) else _scalar(value)
            if text is None:
                return False
            lines.append(f"{indent}{key_text}: {text}\n")
    return True
