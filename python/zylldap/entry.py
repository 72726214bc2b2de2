"""Search results: entries with a case-insensitive attribute mapping."""
from collections.abc import Mapping
from typing import Iterable, List, Optional, Tuple

from . import _zylldap


class Attributes(dict):
    """Attribute name -> list of values (bytes): a dict whose keys keep the
    spelling the server sent, looked up without regard to letter case."""

    __slots__ = ("_lower",)

    def __init__(self, pairs: Iterable[Tuple[str, List[bytes]]] = ()):
        super().__init__()
        self._lower = None
        for name, values in pairs:
            key = self._key(name)
            if key is None:
                dict.__setitem__(self, name, list(values))
                self._lower = None
            else:
                dict.__getitem__(self, key).extend(values)

    def _key(self, name) -> Optional[str]:
        """The stored spelling of `name`, or None."""
        if dict.__contains__(self, name):
            return name
        if not isinstance(name, str):
            return None
        if self._lower is None:
            self._lower = {k.lower(): k for k in dict.keys(self)}
        return self._lower.get(name.lower())

    def __getitem__(self, name: str) -> List[bytes]:
        key = self._key(name)
        if key is None:
            raise KeyError(name)
        return dict.__getitem__(self, key)

    def __contains__(self, name) -> bool:
        return self._key(name) is not None

    def get(self, name: str, default=None):
        key = self._key(name)
        return default if key is None else dict.__getitem__(self, key)

    def __setitem__(self, name: str, values: List[bytes]) -> None:
        key = self._key(name)
        if key is not None:
            dict.__delitem__(self, key)
        dict.__setitem__(self, name, values)
        self._lower = None

    def __delitem__(self, name: str) -> None:
        key = self._key(name)
        if key is None:
            raise KeyError(name)
        dict.__delitem__(self, key)
        self._lower = None

    def pop(self, name: str, *default):
        key = self._key(name)
        if key is None:
            if default:
                return default[0]
            raise KeyError(name)
        self._lower = None
        return dict.pop(self, key)

    def update(self, *args, **kwargs) -> None:
        for name, values in dict(*args, **kwargs).items():
            self[name] = values

    def setdefault(self, name: str, default=None):
        if name not in self:
            self[name] = default
        return self[name]

    def clear(self) -> None:
        dict.clear(self)
        self._lower = None

    def copy(self) -> "Attributes":
        return Attributes(self.items())

    def __reduce__(self):
        return (Attributes, (list(self.items()),))


_zylldap.set_attributes_type(Attributes)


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
        self.attrs = attrs if isinstance(attrs, Attributes) else Attributes(attrs)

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
