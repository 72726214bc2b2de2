import asyncio
import os
import threading
import time

import pytest

import zylldap
from conftest import ADMIN, ADMIN_PW, BASE, BULK_ENTRIES

BULK = f"ou=bulk,{BASE}"


def test_sixteen_threads_share_one_connection(server):
    errors, counts = [], []
    with zylldap.connect(server.url, timeout=20) as conn:
        conn.bind(ADMIN, ADMIN_PW)
        barrier = threading.Barrier(16)

        def work(i):
            try:
                barrier.wait()
                for n in range(30):
                    uid = ("alice", "bob", "carol")[(i + n) % 3]
                    got = conn.search(f"ou=people,{BASE}", f"(uid={uid})", attrs=["uid"]).all()
                    assert [e.text["uid"] for e in got] == [[uid]]
                    assert conn.compare(f"uid={uid},ou=people,{BASE}", "uid", uid)
                counts.append(n + 1)
            except Exception as exc:  # reported below
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert not errors and counts == [30] * 16


def test_waits_release_the_gil(silent_url):
    # One thread waits on a server that never answers; the other keeps
    # running Python meanwhile.
    with zylldap.connect(silent_url, timeout=1.5) as conn:
        waiter = threading.Thread(target=lambda: pytest.raises(zylldap.Timeout, conn.whoami))
        waiter.start()
        ticks, end = 0, time.monotonic() + 1.0
        while time.monotonic() < end:
            ticks += 1
            time.sleep(0.001)
        waiter.join(10)
    assert ticks > 100


def test_close_while_threads_wait(silent_url):
    # Threads waiting on a silent server end with ServerDown soon after
    # another thread closes the connection (each notices it when its current
    # wait of at most a second ends; the waits queue behind the thread that
    # reads, hence the margin).
    conn = zylldap.connect(silent_url, timeout=30)
    outcomes = []

    def wait():
        try:
            conn.compare(BASE, "dc", "example")
        except zylldap.LDAPError as exc:
            outcomes.append(type(exc))

    threads = [threading.Thread(target=wait) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    start = time.monotonic()
    conn.close()
    for t in threads:
        t.join(10)
    assert outcomes == [zylldap.ServerDown] * 4 and time.monotonic() - start < 10
    assert conn.closed


def rss_kib():
    with open(f"/proc/{os.getpid()}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@pytest.mark.parametrize("page_size", [None, 5000])
def test_large_search_streams_in_bounded_memory(bulk_server, page_size):
    with zylldap.connect(bulk_server.url, timeout=60) as conn:
        s = conn.search(BULK, "(objectClass=person)", page_size=page_size)
        seen, start = 0, None
        for e in s:
            seen += 1
            if seen == 1000:
                start = rss_kib()
            assert e.dn.endswith(BULK)
        grown = rss_kib() - start
    assert seen == BULK_ENTRIES and s.result.code == 0
    # Holding the entries would take well over 100 MiB.
    assert grown < 32 * 1024, f"RSS grew by {grown} KiB"


def test_async_search_and_calls(server):
    async def main():
        async with zylldap.connect_async(server.url, timeout=10) as conn:
            await conn.bind(ADMIN, ADMIN_PW)
            assert await conn.whoami() == f"dn:{ADMIN}"
            dns = [e.dn async for e in conn.search_async(f"ou=people,{BASE}", "(uid=*)")]
            assert await conn.compare(f"uid=bob,ou=people,{BASE}", "sn", "Brown")
            with pytest.raises(zylldap.NoSuchObject):
                async for _ in conn.search_async(f"ou=none,{BASE}"):
                    pass
            return dns

    assert len(asyncio.run(main())) == 3


def test_async_search_leaves_the_loop_free(bulk_server):
    async def main():
        beats = 0

        async def heartbeat():
            nonlocal beats
            while True:
                beats += 1
                await asyncio.sleep(0.005)

        hb = asyncio.create_task(heartbeat())
        conn = await zylldap.connect_async(bulk_server.url, timeout=30)
        n = 0
        async for _ in conn.search_async(BULK, "(cn=u00*)", attrs=["cn"]):
            n += 1
        hb.cancel()
        await conn.close()
        return n, beats

    n, beats = asyncio.run(main())
    assert n == 10_000 and beats > 2


def test_cancelled_async_search_is_abandoned(bulk_server):
    log_before = os.path.getsize(bulk_server.log)

    async def main():
        conn = await zylldap.connect_async(bulk_server.url, timeout=30)
        got = 0

        async def consume():
            nonlocal got
            async for _ in conn.search_async(BULK, "(objectClass=person)"):
                got += 1
                await asyncio.sleep(0.01)  # a slow consumer: the search is still running when cancelled

        task = asyncio.create_task(consume())
        while got < 5:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The connection goes on serving.
        assert await conn.compare(f"cn=u000001,{BULK}", "cn", "u000001")
        await conn.close()
        return got

    got = asyncio.run(main())
    assert got < BULK_ENTRIES
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open(bulk_server.log, errors="replace") as f:
            f.seek(log_before)
            if "ABANDON" in f.read():
                break
        time.sleep(0.05)
    else:
        pytest.fail("slapd logged no ABANDON")
