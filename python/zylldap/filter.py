"""Search filter helpers."""
from typing import Union

from . import _zylldap


def escape(value: Union[str, bytes]) -> str:
    """`value` escaped to stand for itself in a filter: *, (, ), \\ and NUL
    (and bytes that are not UTF-8 text) as \\XX."""
    return _zylldap.filter_escape(value)


__all__ = ["escape"]
