"""Search results: entries with a case-insensitive attribute mapping."""
from collections.abc import Mapping
from typing import Iterator, List, Optional, Tuple


class Attributes(Mapping):
    """Attribute name -> list of values (bytes), names compared without
    regard to letter case; keys keep the spelling the server sent."""

    __slots__ = ("_d",)

    def __init__(self, pairs: List[Tuple[str, List[bytes]]] = ()):
        d = {}
        for name, values in pairs:
            key = name.lower()
            if key in d:
                d[key][1].extend(values)
            else:
                d[key] = (name, values)
        self._d = d

    def __getitem__(self, name: str) -> List[bytes]:
        return self._d[name.lower()][1]

    def __contains__(self, name) -> bool:
        return isinstance(name, str) and name.lower() in self._d

    def __iter__(self) -> Iterator[str]:
        return (name for name, _ in self._d.values())

    def __len__(self) -> int:
        return len(self._d)

    def __repr__(self):
        return "{" + ", ".join(f"{n!r}: {v!r}" for n, v in self._d.values()) + "}"


class TextView(Mapping):
    """The same attributes with values decoded as UTF-8 (undecodable bytes
    kept as surrogate escapes)."""

    __slots__ = ("_attrs",)

    def __init__(self, attrs: Attributes):
        self._attrs = attrs

    def __getitem__(self, name: str) -> List[str]:
        return [v.decode("utf-8", "surrogateescape") for v in self._attrs[name]]

    def __contains__(self, name) -> bool:
        return name in self._attrs

    def __iter__(self):
        return iter(self._attrs)

    def __len__(self):
        return len(self._attrs)


class Entry:
    """One search result entry: `dn`, `attrs` (values as bytes) and `text`
    (values as str)."""

    __slots__ = ("dn", "attrs")

    def __init__(self, dn: str, attrs: Attributes):
        self.dn = dn
        self.attrs = attrs

    @property
    def text(self) -> TextView:
        return TextView(self.attrs)

    def __getitem__(self, name: str) -> List[bytes]:
        return self.attrs[name]

    def __contains__(self, name) -> bool:
        return name in self.attrs

    def get(self, name: str, default=None):
        return self.attrs.get(name, default)

    def first(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The first value of `name` as text, or `default`."""
        values = self.attrs.get(name)
        return values[0].decode("utf-8", "surrogateescape") if values else default

    def __repr__(self):
        return f"Entry({self.dn!r}, {self.attrs!r})"


class Result:
    """The final response of an operation."""

    __slots__ = ("code", "matched", "diagnostic", "referrals", "controls")

    def __init__(self, code, matched, diagnostic, referrals, controls):
        self.code = code
        self.matched = matched or ""
        self.diagnostic = diagnostic or ""
        self.referrals = list(referrals or [])
        self.controls = controls

    def __repr__(self):
        return f"Result(code={self.code}, matched={self.matched!r}, diagnostic={self.diagnostic!r})"


__all__ = ["Attributes", "TextView", "Entry", "Result"]
