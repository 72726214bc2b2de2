"""Throwaway slapd servers on loopback for the tests, made from the
configuration templates of the C++ suite (tests/integration/slapd/)."""
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
from datetime import datetime, timezone

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TEMPLATES = os.path.join(ROOT, "tests", "integration", "slapd")
ADMIN = "cn=admin,dc=example,dc=com"
ADMIN_PW = "secret"
BASE = "dc=example,dc=com"
BULK_ENTRIES = 100_000


def tool(name):
    for d in ("/usr/sbin", "/usr/bin", "/sbin"):
        if os.access(os.path.join(d, name), os.X_OK):
            return os.path.join(d, name)
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


# The servers run without what the test process preloads (a sanitizer's
# runtime under a sanitized build).
SERVER_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def free_port():
    while True:
        port = random.randint(20000, 59999)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class Slapd:
    """One slapd in its own temporary folder."""

    def __init__(self, template, defines=None, extra_ldif=None, tls=False, log_stats=False):
        self.template = os.path.join(TEMPLATES, template)
        self.dir = tempfile.mkdtemp(prefix="zylpy")  # short: ldapi paths stay under 107 bytes
        self.defines = dict(defines or {})
        self.extra_ldif = extra_ldif
        self.tls = tls
        self.log_stats = log_stats
        self.proc = None
        self.log = os.path.join(self.dir, "slapd.log")

    def render(self, text):
        values = {"DIR": self.dir, "TPL": self.template, "PORT": str(self.port), "TLSPORT": str(self.tls_port),
                  "NOW": datetime.now(timezone.utc).strftime("%Y%m%d%H%M%SZ"), **self.defines}
        for k, v in values.items():
            text = text.replace(f"@{k}@", v)
        return text

    def start(self):
        try:
            for _ in range(5):
                self.port, self.tls_port = free_port(), free_port()
                if self._start_once():
                    return self
                self.stop()
            raise RuntimeError("slapd did not start:\n" + open(self.log, errors="replace").read())
        except BaseException:
            self.cleanup()
            raise

    def _start_once(self):
        conf = os.path.join(self.dir, "slapd.conf")
        with open(os.path.join(self.template, "slapd.conf.in")) as f:
            text = self.render(f.read())
        open(conf, "w").write(text)
        # Every database needs its folder, empty, before slapadd runs.
        for line in text.splitlines():
            words = line.split()
            if len(words) == 2 and words[0] == "directory":
                shutil.rmtree(words[1], ignore_errors=True)
                os.makedirs(words[1])
        subprocess.run([tool("slaptest"), "-Q", "-u", "-f", conf], check=True, capture_output=True, env=SERVER_ENV)
        ldifs = []
        for name in sorted(os.listdir(self.template)):
            if name.startswith("data") and (name.endswith(".ldif") or name.endswith(".ldif.in")):
                out = os.path.join(self.dir, name.replace(".in", ""))
                open(out, "w").write(self.render(open(os.path.join(self.template, name)).read()))
                ldifs.append(out)
        if self.extra_ldif:
            ldifs.append(self.extra_ldif)
        for path in ldifs:
            with open(path) as f:
                suffix = next(line[4:].strip() for line in f if line.startswith("dn: "))
            if path == self.extra_ldif:
                suffix = BASE
            subprocess.run([tool("slapadd"), "-q", "-f", conf, "-b", suffix, "-l", path], check=True,
                           capture_output=True, env=SERVER_ENV)
        self.socket = os.path.join(self.dir, "ldapi")
        urls = [f"ldap://127.0.0.1:{self.port}/", "ldapi://" + self.socket.replace("/", "%2F")]
        if self.tls:
            # 127.0.0.2 too: an address the certificate does not name.
            urls += [f"ldaps://127.0.0.1:{self.tls_port}/", f"ldaps://127.0.0.2:{self.tls_port}/"]
        self.proc = subprocess.Popen(
            [tool("slapd"), "-d", "stats" if self.log_stats else "none", "-f", conf, "-h", " ".join(urls)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.log, "w"), env=SERVER_ENV)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    @property
    def url(self):
        return f"ldap://127.0.0.1:{self.port}"

    @property
    def ldaps_url(self):
        return f"ldaps://127.0.0.1:{self.tls_port}"

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def make_pki(folder):
    """A CA, a server certificate for localhost and 127.0.0.1 signed by it,
    and an unrelated CA that signed nothing."""

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder, env=SERVER_ENV)

    ca_ext = ["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-keyout", "ca.key", "-out",
        "ca.pem", "-subj", "/O=zylldap tests/CN=test CA", *ca_ext)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-keyout", "other.key", "-out",
        "other.pem", "-subj", "/O=zylldap tests/CN=other CA", *ca_ext)
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
        "/O=zylldap tests/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-sha256", "-extfile", "server.ext", "-out", "server.pem")
    return {name: os.path.join(folder, name + ".pem") for name in ("ca", "other", "server")} | {
        "key": os.path.join(folder, "server.key")}


@pytest.fixture(scope="session")
def server():
    """Plain LDAP and ldapi, with SASL PLAIN and EXTERNAL (sasl template)."""
    s = Slapd("sasl").start()
    yield s
    s.cleanup()


@pytest.fixture(scope="session")
def controls_server():
    """Server-side sorting and paging (controls template)."""
    s = Slapd("controls").start()
    yield s
    s.cleanup()


@pytest.fixture(scope="session")
def limits_server():
    """Server-side size and time limits (limits template)."""
    s = Slapd("limits").start()
    yield s
    s.cleanup()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture(scope="session")
def tls_server(pki):
    """LDAPS and StartTLS with the test CA's server certificate."""
    s = Slapd("tls", {"CACERT": pki["ca"], "CERT": pki["server"], "KEY": pki["key"]}, tls=True).start()
    yield s
    s.cleanup()


@pytest.fixture(scope="session")
def bulk_server(tmp_path_factory):
    """100,000 entries under ou=bulk (bulk template), slapd logging its
    operations so a test can see an abandon arrive."""
    path = str(tmp_path_factory.mktemp("bulk") / "bulk.ldif")
    with open(path, "w") as f:
        for i in range(BULK_ENTRIES):
            f.write(f"dn: cn=u{i:06d},ou=bulk,{BASE}\nobjectClass: person\ncn: u{i:06d}\nsn: Bulk {i}\n"
                    f"description: entry number {i} of the streamed search\n\n")
    s = Slapd("bulk", extra_ldif=path, log_stats=True).start()
    os.unlink(path)  # loaded: 12 MB less left behind in pytest's temporary folders
    yield s
    s.cleanup()


@pytest.fixture
def admin(server):
    import zylldap

    with zylldap.connect(server.url, timeout=10) as conn:
        conn.bind(ADMIN, ADMIN_PW)
        yield conn


@pytest.fixture
def silent_url():
    """A loopback port that accepts connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield "ldap://127.0.0.1:%d" % listener.getsockname()[1]
