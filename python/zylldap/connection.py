"""Connections: blocking calls for threads, coroutines for asyncio."""
import asyncio
import concurrent.futures
import os
import time
from collections import deque
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

from . import _zylldap
from .controls import Control, ServerSideSort, encode_all, sort_keys
from .entry import Attributes, Entry, Result
from .errors import Timeout, TLSKeyringNotFound, make_error

_SCOPES = {"base": 0, "one": 1, "onelevel": 1, "sub": 2, "subtree": 2}
_MOD_OPS = {"add": 0, "delete": 1, "replace": 2}
_RES_ENTRY = 0x64
_RES_REFERENCE = 0x73
_WHOAMI = "1.3.6.1.4.1.4203.1.11.3"
_PASSWD = "1.3.6.1.4.1.4203.1.11.1"
# Longest single wait inside the library: a closed connection or a
# cancelled coroutine is noticed within it.
_SLICE = 0.25
# Responses taken from the library per call: bounds what a search holds.
_BATCH = 256
# Where Debian keeps the system's trusted certificates.
SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"

Value = Union[str, bytes]


def _values(v) -> List[Value]:
    if v is None:
        return []
    if isinstance(v, (str, bytes, bytearray)):
        return [v]
    return list(v)


def _scope(scope: Union[str, int]) -> int:
    if isinstance(scope, int):
        return scope
    try:
        return _SCOPES[scope.lower()]
    except KeyError:
        raise ValueError(f"scope must be base, one or sub, not {scope!r}") from None


def _ber_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def _ber(tag: int, content: bytes) -> bytes:
    return bytes([tag]) + _ber_length(len(content)) + content


def _ber_read(data: bytes, pos: int) -> Tuple[int, int, int]:
    """(tag, content start, content end) of the element at `pos`."""
    tag = data[pos]
    first = data[pos + 1]
    pos += 2
    if first & 0x80:
        k = first & 0x7F
        length = int.from_bytes(data[pos:pos + k], "big")
        pos += k
    else:
        length = first
    if pos + length > len(data):
        raise ValueError("truncated BER element")
    return tag, pos, pos + length


def _to_bytes(v: Value) -> bytes:
    return v.encode("utf-8") if isinstance(v, str) else bytes(v)


class Connection:
    """One LDAP connection, shared freely between threads.

    TLS (an ldaps:// URL or start_tls=True) always verifies the server's
    certificate and name, against `ca_file` (PEM), a key database `key_db`,
    or the system's trusted certificates.
    """

    def __init__(self, url: str, *, timeout: Optional[float] = None, ca_file: Optional[str] = None,
                 key_db: Optional[str] = None, key_db_password: Optional[str] = None,
                 cert_label: Optional[str] = None, start_tls: bool = False, chase_referrals: bool = False):
        self.url = url
        self.timeout = timeout
        secure = url.lower().startswith("ldaps://") or start_tls
        keydb = key_db or ca_file
        if secure and keydb is None:
            if not os.path.exists(SYSTEM_CA_FILE):
                raise TLSKeyringNotFound(119, "", "TLS needs ca_file or key_db: no system certificates found")
            keydb = SYSTEM_CA_FILE
        self._h = _zylldap.Handle()
        self._h.open(url, -1.0 if timeout is None else float(timeout), keydb if secure else None,
                     key_db_password, cert_label, bool(start_tls), bool(chase_referrals))

    # -- life ------------------------------------------------------------
    def close(self) -> None:
        """Unbinds; calls still running in other threads end first."""
        self._h.close()

    unbind = close

    @property
    def closed(self) -> bool:
        return self._h.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- waiting ---------------------------------------------------------
    def _deadline(self) -> Optional[float]:
        return None if self.timeout is None else time.monotonic() + self.timeout

    def _wait_slice(self, deadline: Optional[float], slice_: float = 1.0) -> float:
        if deadline is None:
            return slice_
        return max(0.0, min(slice_, deadline - time.monotonic()))

    def _give_up(self, msgid: int) -> None:
        """Abandons `msgid` and raises Timeout."""
        try:
            self._h.abandon(msgid)
        except Exception:
            pass  # the time-out is what the caller needs to hear about
        raise Timeout(85, "", f"no response within {self.timeout} s")

    def _final(self, msgid: int):
        deadline = self._deadline()
        while True:
            got = self._h.results(msgid, self._wait_slice(deadline), 1)
            if got and len(got[0]) == 7:
                return got[0]
            if not got and deadline is not None and time.monotonic() >= deadline:
                self._give_up(msgid)

    @staticmethod
    def _raise(final, ok=(0,)):
        _, code, matched, text, refs, ctrls, _ = final
        if code not in ok:
            raise make_error(code, matched, text, refs, ctrls)
        return code

    def _run(self, msgid: int, ok=(0,)) -> Result:
        final = self._final(msgid)
        code = self._raise(final, ok)
        _, _, matched, text, refs, ctrls, _ = final
        return Result(code, matched, text, refs, [Control(*c) for c in ctrls])

    # -- binds -----------------------------------------------------------
    def bind(self, dn: Optional[str] = None, password: Optional[Value] = None) -> None:
        """Simple bind; no arguments: anonymous."""
        self._run(self._h.simple_bind(dn, password))

    def sasl_bind(self, mechanism: str, *, authcid: Optional[str] = None, password: Optional[Value] = None,
                  authzid: Optional[str] = None, credentials: Optional[bytes] = None, dn: Optional[str] = None,
                  controls: Optional[Sequence[Control]] = None) -> Optional[bytes]:
        """SASL bind through the library's mechanisms: EXTERNAL (no
        credentials: the identity of the TLS client certificate or of the
        local socket's peer), PLAIN (authcid and password, authzid
        optional), and what the configured plugins add (credentials passed
        as given).  Returns the server's final credentials, if any.  The
        connection's time-out bounds the connect, not the wait for the
        server's answer."""
        mech = mechanism.upper()
        if credentials is None and mech == "PLAIN":
            if authcid is None or password is None:
                raise ValueError("PLAIN needs authcid and password")
            credentials = b"\0".join([_to_bytes(authzid or ""), _to_bytes(authcid), _to_bytes(password)])
        elif mech == "EXTERNAL" and (credentials is not None or authzid or authcid or password is not None):
            raise ValueError("EXTERNAL takes no credentials")
        return self._h.sasl_bind(mech, dn, credentials, encode_all(self._h, controls))

    # -- extended operations ---------------------------------------------------
    def extended(self, oid: str, value: Optional[bytes] = None, *,
                 controls: Optional[Sequence[Control]] = None) -> Tuple[Optional[str], Optional[bytes]]:
        """Runs an extended operation: (response name, response value)."""
        final = self._final(self._h.extended(oid, value, encode_all(self._h, controls)))
        self._raise(final)
        return final[6] if final[6] is not None else (None, None)

    def whoami(self) -> str:
        """The authorization identity ("dn:...", "u:..."; "" when anonymous)."""
        _, value = self.extended(_WHOAMI)
        return (value or b"").decode("utf-8", "surrogateescape")

    def passwd(self, user: Optional[str] = None, old: Optional[Value] = None,
               new: Optional[Value] = None) -> Optional[str]:
        """Password Modify: changes `user`'s password (default: the bound
        user's) to `new`, or to one the server chooses, which is returned."""
        body = b""
        if user is not None:
            body += _ber(0x80, _to_bytes(user))
        if old is not None:
            body += _ber(0x81, _to_bytes(old))
        if new is not None:
            body += _ber(0x82, _to_bytes(new))
        _, value = self.extended(_PASSWD, _ber(0x30, body))
        if not value:
            return None
        tag, start, end = _ber_read(value, 0)
        if tag != 0x30 or start == end:
            return None
        tag, vstart, vend = _ber_read(value, start)
        return value[vstart:vend].decode("utf-8", "surrogateescape") if tag == 0x80 else None

    # -- updates and compare ---------------------------------------------------
    def add(self, dn: str, attrs: Union[Mapping[str, Any], Iterable[Tuple[str, Any]]], *,
            controls: Optional[Sequence[Control]] = None) -> Result:
        """Adds an entry: attrs maps names to a value or a list of values."""
        pairs = attrs.items() if isinstance(attrs, Mapping) else attrs
        return self._run(self._h.add(dn, [(n, _values(v)) for n, v in pairs], encode_all(self._h, controls)))

    def modify(self, dn: str, changes: Iterable[Tuple[str, str, Any]], *,
               controls: Optional[Sequence[Control]] = None) -> Result:
        """Modifies an entry: changes are (op, attribute, values) with op
        "add", "delete" or "replace"; no values delete or clear it all."""
        mods = []
        for op, name, vals in changes:
            try:
                code = _MOD_OPS[op.lower()] if isinstance(op, str) else int(op)
            except KeyError:
                raise ValueError(f"modify operation must be add, delete or replace, not {op!r}") from None
            mods.append((code, name, _values(vals)))
        return self._run(self._h.modify(dn, mods, encode_all(self._h, controls)))

    def delete(self, dn: str, *, controls: Optional[Sequence[Control]] = None) -> Result:
        return self._run(self._h.delete(dn, encode_all(self._h, controls)))

    def rename(self, dn: str, new_rdn: str, new_superior: Optional[str] = None, *, delete_old_rdn: bool = True,
               controls: Optional[Sequence[Control]] = None) -> Result:
        """Renames (and with new_superior, moves) an entry."""
        return self._run(self._h.rename(dn, new_rdn, new_superior, delete_old_rdn, encode_all(self._h, controls)))

    def compare(self, dn: str, attr: str, value: Value, *, controls: Optional[Sequence[Control]] = None) -> bool:
        """True when the entry holds the value."""
        return self._run(self._h.compare(dn, attr, value, encode_all(self._h, controls)), ok=(5, 6)).code == 6

    # -- search ------------------------------------------------------------------
    def search(self, base: str, filter: str = "(objectClass=*)", scope: Union[str, int] = "sub",
               attrs: Optional[Sequence[str]] = None, *, attrs_only: bool = False, page_size: Optional[int] = None,
               sort=None, size_limit: int = 0, time_limit: int = 0,
               controls: Optional[Sequence[Control]] = None) -> "Search":
        """Streams the entries as they arrive (constant memory): iterate it.
        With page_size, the pages are asked for one after the other; with
        sort ("cn", "-sn", ["sn", "cn:caseIgnoreOrderingMatch"]) the server
        sorts.  After the last entry, .result holds the final response and
        .references the continuation references.  A failure (size limit,
        time limit, no such object...) is raised after the entries that
        came before it."""
        return Search(self, base, filter, _scope(scope), attrs, attrs_only, page_size, sort, size_limit,
                      time_limit, controls)

    def search_async(self, *args, **kwargs) -> "AsyncSearch":
        """search() for asyncio: `async for entry in conn.search_async(...)`.
        The waits run in the event loop's executor; cancelling the task
        abandons the search."""
        return AsyncSearch(lambda: self.search(*args, **kwargs))


class Search:
    """A running search; an iterator of Entry objects.  Iterate it in the
    thread that started it: the library hands a request's responses only to
    the thread that collects them first."""

    def __init__(self, conn: Connection, base, filter, scope, attrs, attrs_only, page_size, sort, size_limit,
                 time_limit, controls):
        self._conn = conn
        self._h = conn._h
        self._args = (base, scope, filter, list(attrs) if attrs is not None else None, attrs_only)
        self._limits = (size_limit, time_limit)
        fixed = list(controls or [])
        if sort:
            fixed.append(ServerSideSort(sort_keys(sort)))
        self._fixed = encode_all(self._h, fixed) or []
        self._page_size = page_size
        self._cookie = None
        self._buf = deque()
        self._msgid = None
        self._abandoned = False
        self._deadline = conn._deadline()
        self.result: Optional[Result] = None
        self.references: List[str] = []
        self._start()

    def _start(self):
        ctrls = list(self._fixed)
        if self._page_size:
            ctrls.append(self._h.page_control(self._page_size, self._cookie, False))
        base, scope, filter, attrs, attrs_only = self._args
        self._msgid = self._h.search(base, scope, filter, attrs, attrs_only, ctrls or None, *self._limits)

    def _take(self, got) -> None:
        """Files the responses of one call; a final one ends this page."""
        for m in got:
            kind = m[0]
            if kind == _RES_ENTRY:
                self._buf.append(m)
            elif kind == _RES_REFERENCE:
                self.references.extend(m[1])
            elif len(m) == 7:
                self._page_done(m)

    def _page_done(self, final) -> None:
        _, code, matched, text, refs, ctrls, _ = final
        self._msgid = None
        if code == 0 and self._page_size:
            page = self._h.parse_page_control(ctrls)
            if page is not None and page[1]:
                self._cookie = page[1]
                self._start()
                return
        self.result = Result(code, matched, text, refs, [Control(*c) for c in ctrls])
        if code != 0:
            self._buf.append(make_error(code, matched, text, refs, ctrls))

    def _fetch(self, slice_: float) -> bool:
        """One wait for responses; False when none came.  In an executor
        thread the search may be abandoned meanwhile: what arrives for it
        then is dropped."""
        msgid = self._msgid
        if msgid is None:
            return True
        got = self._h.results(msgid, self._conn._wait_slice(self._deadline, slice_), _BATCH)
        if self._abandoned:
            return True
        if got:
            self._take(got)
            return True
        return False

    def _check_deadline(self):
        if self._deadline is not None and time.monotonic() >= self._deadline and self._msgid is not None:
            msgid, self._msgid = self._msgid, None
            self._abandoned = True
            self._conn._give_up(msgid)

    @staticmethod
    def _entry(item) -> Entry:
        if isinstance(item, BaseException):
            raise item
        return Entry(item[1], item[2])

    def __iter__(self):
        return self

    def __next__(self) -> Entry:
        while not self._buf:
            if self._msgid is None:
                raise StopIteration
            if not self._fetch(1.0):
                self._check_deadline()
        return self._entry(self._buf.popleft())

    def abandon(self) -> None:
        """Stops the search: the server is told to give up on it."""
        msgid, self._msgid = self._msgid, None
        self._abandoned = True
        self._buf.clear()
        if msgid is not None and not self._h.closed:
            self._h.abandon(msgid)

    close = abandon

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.abandon()

    def __del__(self):
        try:
            self.abandon()
        except Exception:
            pass

    def all(self) -> List[Entry]:
        """Every entry as a list (for small results)."""
        return list(self)


class AsyncSearch:
    """A search for asyncio; an async iterator of Entry objects.

    The library hands a request's responses only to the thread that
    collects them first, so each search runs in a thread of its own: it is
    started there, and every wait runs there, outside the event loop."""

    def __init__(self, start: Callable[[], Search]):
        self._start = start
        self._s: Optional[Search] = None
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None

    @property
    def result(self) -> Optional[Result]:
        return self._s.result if self._s is not None else None

    @property
    def references(self) -> List[str]:
        return self._s.references if self._s is not None else []

    def __aiter__(self):
        return self

    async def _in_thread(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self._pool, fn, *args)

    async def __anext__(self) -> Entry:
        try:
            if self._s is None:
                if self._pool is not None:
                    raise StopAsyncIteration  # abandoned before it started
                self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="zylldap-search")
                self._s = await self._in_thread(self._start)
            s = self._s
            while not s._buf:
                if s._msgid is None:
                    self._finish()
                    raise StopAsyncIteration
                if not await self._in_thread(s._fetch, _SLICE):
                    s._check_deadline()
        except asyncio.CancelledError:
            self.abandon()
            raise
        except BaseException:
            self._finish()
            raise
        return s._entry(s._buf.popleft())

    def _finish(self):
        if self._pool is not None:
            self._pool.shutdown(wait=False)

    def abandon(self):
        """Stops the search: the server is told to give up on it."""
        if self._s is not None:
            self._s.abandon()
        elif self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(1)
        self._finish()

    async def aclose(self):
        self.abandon()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.abandon()


class AsyncConnection:
    """A Connection for asyncio: every call is a coroutine whose wait runs
    in the event loop's executor, outside the loop."""

    def __init__(self, conn: Connection):
        self.sync = conn

    async def _call(self, fn, *args, **kwargs):
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, lambda: fn(*args, **kwargs))

    def __getattr__(self, name):
        fn = getattr(self.sync, name)
        if name in ("bind", "sasl_bind", "whoami", "passwd", "add", "modify", "delete", "rename", "compare",
                    "extended", "close", "unbind"):
            return lambda *a, **k: self._call(fn, *a, **k)
        return fn

    def search_async(self, *args, **kwargs) -> AsyncSearch:
        return self.sync.search_async(*args, **kwargs)

    search = search_async

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self._call(self.sync.close)


class _AsyncOpener:
    """What connect_async returns: await it, or use it with `async with`."""

    def __init__(self, args, kwargs):
        self._args, self._kwargs = args, kwargs
        self._conn = None

    async def _open(self) -> AsyncConnection:
        loop = asyncio.get_running_loop()
        conn = await loop.run_in_executor(None, lambda: Connection(*self._args, **self._kwargs))
        self._conn = AsyncConnection(conn)
        return self._conn

    def __await__(self):
        return self._open().__await__()

    async def __aenter__(self) -> AsyncConnection:
        return await self._open()

    async def __aexit__(self, *exc):
        if self._conn is not None:
            await self._conn.__aexit__(*exc)


def connect(url: str, **kwargs) -> Connection:
    """Opens a connection (see Connection for the keyword arguments)."""
    return Connection(url, **kwargs)


def connect_async(url: str, **kwargs) -> _AsyncOpener:
    """`async with zylldap.connect_async(url, ...) as conn:` or
    `conn = await zylldap.connect_async(url, ...)`."""
    return _AsyncOpener((url,), kwargs)
