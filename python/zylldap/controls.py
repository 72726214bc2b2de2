"""Request and response controls."""
from typing import Iterable, List, Optional, Sequence, Tuple, Union

PAGED_RESULTS = "1.2.840.113556.1.4.319"
SORT_REQUEST = "1.2.840.113556.1.4.473"
SORT_RESPONSE = "1.2.840.113556.1.4.474"


class Control:
    """A control: object identifier, value (bytes or None) and criticality."""

    __slots__ = ("oid", "value", "critical")

    def __init__(self, oid: str, value: Optional[bytes] = None, critical: bool = False):
        self.oid = oid
        self.value = value
        self.critical = bool(critical)

    def _encode(self, handle) -> Tuple[str, Optional[bytes], bool]:
        return (self.oid, self.value, self.critical)

    def __eq__(self, other):
        return isinstance(other, Control) and (self.oid, self.value, self.critical) == (
            other.oid, other.value, other.critical)

    def __repr__(self):
        return f"Control({self.oid!r}, {self.value!r}, critical={self.critical})"


class PagedResults(Control):
    """The simple paged results control; search(page_size=) adds it itself."""

    __slots__ = ("size", "cookie")

    def __init__(self, size: int, cookie: Optional[bytes] = None, critical: bool = False):
        super().__init__(PAGED_RESULTS, None, critical)
        self.size = size
        self.cookie = cookie

    def _encode(self, handle):
        return handle.page_control(self.size, self.cookie, self.critical)


SortKeys = Union[str, Sequence[Union[str, Tuple[str, Optional[str], bool]]]]


def sort_keys(keys: SortKeys) -> List[Tuple[str, Optional[str], bool]]:
    """Sort keys as (attribute, ordering rule or None, reverse) from
    "cn", "-cn", "cn:caseIgnoreOrderingMatch" or tuples."""
    if isinstance(keys, str):
        keys = [keys]
    out = []
    for k in keys:
        if isinstance(k, tuple):
            attr, rule, reverse = (tuple(k) + (None, False))[:3]
        else:
            reverse = k.startswith("-")
            attr, _, rule = k.lstrip("-").partition(":")
            rule = rule or None
        if not attr:
            raise ValueError(f"bad sort key {k!r}")
        out.append((attr, rule, bool(reverse)))
    return out


class ServerSideSort(Control):
    """The server-side sort request control; search(sort=) adds it itself."""

    __slots__ = ("keys",)

    def __init__(self, keys: SortKeys, critical: bool = False):
        super().__init__(SORT_REQUEST, None, critical)
        self.keys = sort_keys(keys)

    def _encode(self, handle):
        return handle.sort_control(self.keys, self.critical)


def encode_all(handle, controls: Optional[Iterable[Control]]):
    if not controls:
        return None
    return [c._encode(handle) for c in controls]


__all__ = ["Control", "PagedResults", "ServerSideSort", "sort_keys", "PAGED_RESULTS", "SORT_REQUEST", "SORT_RESPONSE"]
