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


_BY_CODE: Dict[int, Type[LDAPError]] = {}


def _define(name: str, code: Optional[int], base: Type[LDAPError] = LDAPError, doc: str = "") -> Type[LDAPError]:
    cls = type(name, (base,), {"__doc__": doc or name, "__module__": "zylldap"})
    if code is not None:
        cls.code = code
        _BY_CODE[code] = cls
    return cls


# Groups.
ServerError = _define("ServerError", None, doc="The server refused or failed the request.")
ClientError = _define("ClientError", None, doc="The client side failed: connection, encoding, time-out, parameters.")
TLSError = _define("TLSError", None, ClientError, doc="The secure connection could not be set up or verified.")

OperationsError = _define("OperationsError", 1, ServerError)
ProtocolError = _define("ProtocolError", 2, ServerError)
TimeLimitExceeded = _define("TimeLimitExceeded", 3, ServerError)
SizeLimitExceeded = _define("SizeLimitExceeded", 4, ServerError)
AuthMethodNotSupported = _define("AuthMethodNotSupported", 7, ServerError)
StrongerAuthRequired = _define("StrongerAuthRequired", 8, ServerError)
Referral = _define("Referral", 10, ServerError, doc="The server referred the request elsewhere (see .referrals).")
AdminLimitExceeded = _define("AdminLimitExceeded", 11, ServerError)
UnavailableCriticalExtension = _define("UnavailableCriticalExtension", 12, ServerError)
ConfidentialityRequired = _define("ConfidentialityRequired", 13, ServerError)
NoSuchAttribute = _define("NoSuchAttribute", 16, ServerError)
UndefinedAttributeType = _define("UndefinedAttributeType", 17, ServerError)
InappropriateMatching = _define("InappropriateMatching", 18, ServerError)
ConstraintViolation = _define("ConstraintViolation", 19, ServerError)
AttributeOrValueExists = _define("AttributeOrValueExists", 20, ServerError)
InvalidAttributeSyntax = _define("InvalidAttributeSyntax", 21, ServerError)
NoSuchObject = _define("NoSuchObject", 32, ServerError)
AliasProblem = _define("AliasProblem", 33, ServerError)
InvalidDNSyntax = _define("InvalidDNSyntax", 34, ServerError)
AliasDereferencingProblem = _define("AliasDereferencingProblem", 36, ServerError)
InappropriateAuthentication = _define("InappropriateAuthentication", 48, ServerError)
InvalidCredentials = _define("InvalidCredentials", 49, ServerError)
InsufficientAccess = _define("InsufficientAccess", 50, ServerError)
Busy = _define("Busy", 51, ServerError)
Unavailable = _define("Unavailable", 52, ServerError)
UnwillingToPerform = _define("UnwillingToPerform", 53, ServerError)
LoopDetect = _define("LoopDetect", 54, ServerError)
SortControlMissing = _define("SortControlMissing", 60, ServerError)
NamingViolation = _define("NamingViolation", 64, ServerError)
ObjectClassViolation = _define("ObjectClassViolation", 65, ServerError)
NotAllowedOnNonLeaf = _define("NotAllowedOnNonLeaf", 66, ServerError)
NotAllowedOnRDN = _define("NotAllowedOnRDN", 67, ServerError)
AlreadyExists = _define("AlreadyExists", 68, ServerError)
ObjectClassModsProhibited = _define("ObjectClassModsProhibited", 69, ServerError)
AffectsMultipleDSAs = _define("AffectsMultipleDSAs", 71, ServerError)
Other = _define("Other", 80, ServerError)
AssertionFailed = _define("AssertionFailed", 122, ServerError)

ServerDown = _define("ServerDown", 81, ClientError, doc="The server cannot be reached or the connection was lost.")
LocalError = _define("LocalError", 82, ClientError)
EncodingError = _define("EncodingError", 83, ClientError)
DecodingError = _define("DecodingError", 84, ClientError)
Timeout = _define("Timeout", 85, ClientError, doc="No response within the connection's time-out.")
AuthUnknown = _define("AuthUnknown", 86, ClientError)
FilterError = _define("FilterError", 87, ClientError)
Cancelled = _define("Cancelled", 88, ClientError)
ParamError = _define("ParamError", 89, ClientError)
NoMemory = _define("NoMemory", 90, ClientError)
ConnectError = _define("ConnectError", 91, ClientError)
NotSupported = _define("NotSupported", 92, ClientError)
ControlNotFound = _define("ControlNotFound", 93, ClientError)
NoResultsReturned = _define("NoResultsReturned", 94, ClientError)
ClientLoop = _define("ClientLoop", 100, ClientError)
ReferralLimitExceeded = _define("ReferralLimitExceeded", 101, ClientError)
for _code in range(112, 121):
    _define(f"TLSError{_code}", _code, TLSError)
del _code
# The usual names of the common TLS failures.
TLSInitError = _BY_CODE[113]
TLSHandshakeFailed = _BY_CODE[116]
TLSKeyringNotFound = _BY_CODE[119]
TLSHandshakeFailed.__name__ = TLSHandshakeFailed.__qualname__ = "TLSHandshakeFailed"
TLSInitError.__name__ = TLSInitError.__qualname__ = "TLSInitError"
TLSKeyringNotFound.__name__ = TLSKeyringNotFound.__qualname__ = "TLSKeyringNotFound"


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

__all__ = [n for n, v in list(globals().items()) if isinstance(v, type) and issubclass(v, LDAPError)] + [
    "error_class"]
