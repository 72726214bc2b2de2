"""Distinguished names, read by the library's DN parser."""
from typing import List, Tuple, Union

from . import _zylldap


def parse(dn: str) -> List[List[Tuple[str, str]]]:
    """The RDNs of `dn`, leftmost first, each a list of (type, value) pairs
    with the values unescaped.  Raises ValueError for text that is not a DN.
    Values that are not UTF-8 text (from "#" or \\XX forms) are kept as
    bytes decoded with surrogateescape."""
    return [[(t, v.decode("utf-8", "surrogateescape")) for t, v in rdn] for rdn in _zylldap.dn_parse(dn)]


def parse_bytes(dn: str) -> List[List[Tuple[str, bytes]]]:
    """Like parse, with the values as bytes."""
    return _zylldap.dn_parse(dn)


def escape(value: Union[str, bytes]) -> str:
    """`value` escaped to stand as an attribute value in an RDN."""
    return _zylldap.dn_escape(value)


def build(rdns: List[List[Tuple[str, Union[str, bytes]]]]) -> str:
    """The DN text of RDNs given as lists of (type, value) pairs."""
    return ",".join("+".join(f"{t}={escape(v)}" for t, v in rdn) for rdn in rdns)


__all__ = ["parse", "parse_bytes", "escape", "build"]
