"""zylldap side by side with python-ldap and ldap3 (Debian's python3-ldap and
python3-ldap3, run as black boxes) against one throwaway slapd:

  S1  subtree search of 10,000 entries (10 attributes x 2 values) returned
      as Python objects: client CPU seconds, median of the rounds
  S2  sequential base searches on one connection: operations per second
  S3  16 threads sharing one connection, base searches: operations per second

Each measurement runs in a fresh interpreter, the clients taking turns.

  python3 bench_clients.py [--quick] [--rounds N] [--results FILE]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BASE = "dc=example,dc=com"
PEOPLE = "ou=people," + BASE
ENTRIES = 10000
ATTRS = ["objectClass", "uid", "cn", "sn", "mail", "telephoneNumber", "description", "l", "title", "ou"]
ONE = "uid=user00042," + PEOPLE
CLIENTS = ["zylldap", "python-ldap", "ldap3"]


def value(i, a, k):
    """The values of the C++ benchmark's tree (bench/bench_data.h)."""
    return [
        lambda: "inetOrgPerson" if k == 0 else "extensibleObject",
        lambda: f"user{i:05d}" if k == 0 else f"alias{i:05d}",
        lambda: f"User {i:05d}" if k == 0 else f"Person Number {i:05d}",
        lambda: f"Surname{i:05d}" if k == 0 else f"Family{i:05d}",
        lambda: f"user{i:05d}@example.com" if k == 0 else f"u{i:05d}@mail.example.com",
        lambda: f"+1 555 {i % 10000:04d} {1000 + i % 97 if k == 0 else 2000 + i % 89:04d}",
        lambda: f"Benchmark entry {i:05d}, {'first' if k == 0 else 'second'} description line",
        lambda: f"City{i % 50:02d}" if k == 0 else f"Town{i % 300:03d}",
        lambda: f"Engineer grade {i % 7}" if k == 0 else f"Member of staff {i % 7}",
        lambda: f"Department {i % 40:02d}" if k == 0 else f"Team {i % 400:03d}",
    ][a]()


def tree_ldif(path):
    with open(path, "w") as f:
        f.write(f"dn: {BASE}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n")
        f.write(f"dn: {PEOPLE}\nobjectClass: organizationalUnit\nou: people\n\n")
        for i in range(ENTRIES):
            f.write(f"dn: uid=user{i:05d},{PEOPLE}\n")
            for a, name in enumerate(ATTRS):
                for k in range(2):
                    f.write(f"{name}: {value(i, a, k)}\n")
            f.write("userPassword: benchpw\n\n")


# ---- one measurement, in its own interpreter ------------------------------------

def open_client(client, url):
    if client == "zylldap":
        import zylldap
        return zylldap.connect(url, timeout=60)
    if client == "python-ldap":
        import ldap
        conn = ldap.initialize(url)
        conn.protocol_version = 3
        conn.simple_bind_s("", "")
        return conn
    import ldap3
    server = ldap3.Server(url, get_info=ldap3.NONE)
    return ldap3.Connection(server, auto_bind=True, client_strategy=ldap3.SAFE_SYNC)


def subtree(client, conn):
    """Every entry with its DN, attributes and values as Python objects."""
    n = 0
    if client == "zylldap":
        for e in conn.search(PEOPLE, "(objectClass=*)", "one"):
            d = dict(e.attrs)
            n += 1 if d and e.dn else 0
    elif client == "python-ldap":
        import ldap
        for dn, attrs in conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(objectClass=*)"):
            n += 1 if attrs and dn else 0
    else:
        import ldap3
        _, _, response, _ = conn.search(PEOPLE, "(objectClass=*)", ldap3.LEVEL, attributes=ldap3.ALL_ATTRIBUTES)
        for r in response:
            n += 1 if r["raw_attributes"] and r["dn"] else 0
    return n


def base_search(client, conn):
    if client == "zylldap":
        return len(conn.search(ONE, scope="base").all())
    if client == "python-ldap":
        import ldap
        return len(conn.search_s(ONE, ldap.SCOPE_BASE))
    import ldap3
    return len(conn.search(ONE, "(objectClass=*)", ldap3.BASE, attributes=ldap3.ALL_ATTRIBUTES)[2])


def measure(client, scenario, url, count):
    conn = open_client(client, url)
    if scenario == "S1":
        start = time.process_time()
        n = subtree(client, conn)
        cpu = time.process_time() - start
        assert n == ENTRIES, n
        return {"cpu_ms": cpu * 1000}
    if scenario == "S2":
        start = time.perf_counter()
        for _ in range(count):
            assert base_search(client, conn) == 1
        return {"ops": count / (time.perf_counter() - start)}
    errors = []

    def work():
        try:
            for _ in range(count):
                assert base_search(client, conn) == 1
        except Exception as exc:  # counted below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(16)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return {"ops": 16 * count / elapsed}


# ---- the run ------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=0)
    ap.add_argument("--results")
    ap.add_argument("--one", nargs=4, metavar=("CLIENT", "SCENARIO", "URL", "COUNT"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        client, scenario, url, count = args.one
        print(json.dumps(measure(client, scenario, url, int(count))))
        return
    sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
    from conftest import Slapd

    rounds = args.rounds or (1 if args.quick else 5)
    counts = {"S1": 0, "S2": 500 if args.quick else 5000, "S3": 50 if args.quick else 300}
    import tempfile
    work = tempfile.mkdtemp(prefix="zylpybench")
    ldif = os.path.join(work, "tree.ldif")
    tree_ldif(ldif)
    slapd = Slapd(os.path.join(ROOT, "bench", "slapd"), extra_ldif=ldif)
    slapd.start()
    figures = {(c, s): [] for c in CLIENTS for s in counts}
    try:
        for _ in range(rounds):
            for scenario, count in counts.items():
                for client in CLIENTS:
                    out = subprocess.run([sys.executable, __file__, "--one", client, scenario, slapd.url, str(count)],
                                         capture_output=True, text=True)
                    if out.returncode != 0:
                        print(f"{client} {scenario} failed:\n{out.stderr}", file=sys.stderr)
                        continue
                    figures[(client, scenario)].append(next(iter(json.loads(out.stdout).values())))
    finally:
        slapd.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    rows = [("S1", "subtree search, 10,000 entries as Python objects", "client CPU ms", "≤ 0.5× python-ldap, ≤ 0.1× ldap3"),
            ("S2", "sequential base searches", "ops/s", "≥ 1.5× python-ldap"),
            ("S3", "16 threads, one connection", "ops/s", "≥ 2× python-ldap")]
    lines = [f"Python clients against slapd, {rounds} round(s), medians; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
             f"(zylldap {git_head()}, python-ldap and ldap3 from Debian; nproc {os.cpu_count()})", "",
             "| Scenario | Metric | zylldap | python-ldap | ldap3 | zylldap/python-ldap | zylldap/ldap3 | Goal |",
             "|---|---|---:|---:|---:|---:|---:|---|"]
    for s, what, metric, goal in rows:
        med = {c: statistics.median(figures[(c, s)]) if figures[(c, s)] else float("nan") for c in CLIENTS}
        fmt = (lambda v: f"{v:.0f}")
        lines.append(f"| {s} {what} | {metric} | {fmt(med['zylldap'])} | {fmt(med['python-ldap'])} | "
                     f"{fmt(med['ldap3'])} | {med['zylldap'] / med['python-ldap']:.2f}× | "
                     f"{med['zylldap'] / med['ldap3']:.2f}× | {goal} |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.results:
        open(args.results, "w").write(text)


def git_head():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "?"


if __name__ == "__main__":
    main()
