"""LDAP result codes as exceptions.

Every failure raises a subclass of :class:`LDAPError` chosen by its result
code, carrying the matched DN, the server's diagnostic text, the referral
URLs and the response controls.
"""
from typing import Dict, List, Optional, Type

from . import _zylldap


class LDAPError(Exception):
    """A failed LDAP operation; `code` is the LDAP result code."""

    code = -1

    def __init__(self, code: int, matched: str = "", diagnostic: str = "",
                 referrals: Optional[List[str]] = None, controls=None):
        self.code = code
        self.matched = matched or ""
        self.diagnostic = diagnostic or ""
        self.referrals = list(referrals or [])
        self.controls = list(controls or [])
        text = f"{code} {_zylldap.err2string(code)}"
        if self.diagnostic:
            text += f": {self.diagnostic}"
        if self.matched:
            text += f" (matched DN: {self.matched})"
        super().__init__(text)


class ServerError(LDAPError):
    """The server refused or failed the request."""


class ClientError(LDAPError):
    """The client side failed: connection, encoding, time-out, parameters."""


class TLSError(ClientError):
    """The secure connection could not be set up or the server's certificate
    was not accepted."""


class OperationsError(ServerError):
    code = 1


class ProtocolError(ServerError):
    code = 2


class TimeLimitExceeded(ServerError):
    code = 3


class SizeLimitExceeded(ServerError):
    code = 4


class AuthMethodNotSupported(ServerError):
    code = 7


class StrongerAuthRequired(ServerError):
    code = 8


class Referral(ServerError):
    """The server referred the request elsewhere (see .referrals)."""

    code = 10


class AdminLimitExceeded(ServerError):
    code = 11


class UnavailableCriticalExtension(ServerError):
    code = 12


class ConfidentialityRequired(ServerError):
    code = 13


class NoSuchAttribute(ServerError):
    code = 16


class UndefinedAttributeType(ServerError):
    code = 17


class InappropriateMatching(ServerError):
    code = 18


class ConstraintViolation(ServerError):
    code = 19


class AttributeOrValueExists(ServerError):
    code = 20


class InvalidAttributeSyntax(ServerError):
    code = 21


class NoSuchObject(ServerError):
    code = 32


class AliasProblem(ServerError):
    code = 33


class InvalidDNSyntax(ServerError):
    code = 34


class AliasDereferencingProblem(ServerError):
    code = 36


class InappropriateAuthentication(ServerError):
    code = 48


class InvalidCredentials(ServerError):
    code = 49


class InsufficientAccess(ServerError):
    code = 50


class Busy(ServerError):
    code = 51


class Unavailable(ServerError):
    code = 52


class UnwillingToPerform(ServerError):
    code = 53


class LoopDetect(ServerError):
    code = 54


class SortControlMissing(ServerError):
    code = 60


class NamingViolation(ServerError):
    code = 64


class ObjectClassViolation(ServerError):
    code = 65


class NotAllowedOnNonLeaf(ServerError):
    code = 66


class NotAllowedOnRDN(ServerError):
    code = 67


class AlreadyExists(ServerError):
    code = 68


class ObjectClassModsProhibited(ServerError):
    code = 69


class AffectsMultipleDSAs(ServerError):
    code = 71


class Other(ServerError):
    code = 80


class AssertionFailed(ServerError):
    code = 122


class ServerDown(ClientError):
    """The server cannot be reached or the connection was lost."""

    code = 81


class LocalError(ClientError):
    code = 82


class EncodingError(ClientError):
    code = 83


class DecodingError(ClientError):
    code = 84


class Timeout(ClientError):
    """No response within the connection's time-out."""

    code = 85


class AuthUnknown(ClientError):
    code = 86


class FilterError(ClientError):
    code = 87


class Cancelled(ClientError):
    code = 88


class ParamError(ClientError):
    code = 89


class NoMemory(ClientError):
    code = 90


class ConnectError(ClientError):
    code = 91


class NotSupported(ClientError):
    code = 92


class ControlNotFound(ClientError):
    code = 93


class NoResultsReturned(ClientError):
    code = 94


class ClientLoop(ClientError):
    code = 100


class ReferralLimitExceeded(ClientError):
    code = 101


class TLSAlreadyInitialized(TLSError):
    code = 112


class TLSInitError(TLSError):
    code = 113


class TLSNotInitialized(TLSError):
    code = 114


class TLSParamError(TLSError):
    code = 115


class TLSHandshakeFailed(TLSError):
    """The handshake failed: an untrusted certificate, a name mismatch, no common protocol."""

    code = 116


class TLSCipherError(TLSError):
    code = 117


class TLSNotAvailable(TLSError):
    """The secure-socket toolkit could not be loaded."""

    code = 118


class TLSKeyringNotFound(TLSError):
    """The CA file or key database cannot be read."""

    code = 119


class TLSPasswordMissing(TLSError):
    code = 120


_BY_CODE: Dict[int, Type[LDAPError]] = {
    cls.code: cls for cls in list(globals().values())
    if isinstance(cls, type) and issubclass(cls, LDAPError) and cls.code >= 0
}


def error_class(code: int) -> Type[LDAPError]:
    """The exception class raised for a result code."""
    cls = _BY_CODE.get(code)
    if cls is not None:
        return cls
    return ServerError if 0 < code < 81 else ClientError


def make_error(code: int, matched: str = "", diagnostic: str = "", referrals=None, controls=None) -> LDAPError:
    from .controls import Control

    ctrls = [c if isinstance(c, Control) else Control(*c) for c in (controls or [])]
    return error_class(code)(code, matched, diagnostic, referrals, ctrls)


_zylldap.set_error_factory(make_error)

__all__ = [
    "LDAPError",
    "ServerError",
    "ClientError",
    "TLSError",
    "OperationsError",
    "ProtocolError",
    "TimeLimitExceeded",
    "SizeLimitExceeded",
    "AuthMethodNotSupported",
    "StrongerAuthRequired",
    "Referral",
    "AdminLimitExceeded",
    "UnavailableCriticalExtension",
    "ConfidentialityRequired",
    "NoSuchAttribute",
    "UndefinedAttributeType",
    "InappropriateMatching",
    "ConstraintViolation",
    "AttributeOrValueExists",
    "InvalidAttributeSyntax",
    "NoSuchObject",
    "AliasProblem",
    "InvalidDNSyntax",
    "AliasDereferencingProblem",
    "InappropriateAuthentication",
    "InvalidCredentials",
    "InsufficientAccess",
    "Busy",
    "Unavailable",
    "UnwillingToPerform",
    "LoopDetect",
    "SortControlMissing",
    "NamingViolation",
    "ObjectClassViolation",
    "NotAllowedOnNonLeaf",
    "NotAllowedOnRDN",
    "AlreadyExists",
    "ObjectClassModsProhibited",
    "AffectsMultipleDSAs",
    "Other",
    "AssertionFailed",
    "ServerDown",
    "LocalError",
    "EncodingError",
    "DecodingError",
    "Timeout",
    "AuthUnknown",
    "FilterError",
    "Cancelled",
    "ParamError",
    "NoMemory",
    "ConnectError",
    "NotSupported",
    "ControlNotFound",
    "NoResultsReturned",
    "ClientLoop",
    "ReferralLimitExceeded",
    "TLSAlreadyInitialized",
    "TLSInitError",
    "TLSNotInitialized",
    "TLSParamError",
    "TLSHandshakeFailed",
    "TLSCipherError",
    "TLSNotAvailable",
    "TLSKeyringNotFound",
    "TLSPasswordMissing",
    "error_class",
    "make_error",
]
