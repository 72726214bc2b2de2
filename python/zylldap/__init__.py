"""zylldap: an LDAP v3 client on the zyl8ldap library.

    import zylldap
    with zylldap.connect("ldap://127.0.0.1:389") as conn:
        conn.bind("cn=admin,dc=example,dc=com", "secret")
        for entry in conn.search("dc=example,dc=com", "(uid=alice)", attrs=["cn", "mail"]):
            print(entry.dn, entry.text["cn"])
"""
from . import dn, filter
from .connection import (AsyncConnection, AsyncSearch, Connection, Search, connect, connect_async,
                         SYSTEM_CA_FILE)
from .controls import Control, PagedResults, ServerSideSort
from .entry import Attributes, Entry, Result
from .errors import *  # noqa: F401,F403
from .errors import LDAPError, error_class, make_error

__version__ = "8.0.0"
