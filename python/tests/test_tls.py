import pytest

import zylldap
from conftest import ADMIN, ADMIN_PW, BASE


def test_ldaps_and_starttls_verified(tls_server, pki):
    with zylldap.connect(tls_server.ldaps_url, ca_file=pki["ca"], timeout=10) as conn:
        conn.bind(ADMIN, ADMIN_PW)
        assert conn.whoami() == f"dn:{ADMIN}"
    with zylldap.connect(tls_server.url, ca_file=pki["ca"], start_tls=True, timeout=10) as conn:
        assert conn.search(BASE, scope="base").all()[0].dn == BASE


@pytest.mark.parametrize("how,ca,error", [
    ("ldaps", "other", zylldap.TLSHandshakeFailed),      # signed by a CA not trusted
    ("starttls", "other", zylldap.TLSHandshakeFailed),
    ("ldaps-127.0.0.2", "ca", zylldap.TLSHandshakeFailed),  # trusted, but names another address
    ("ldaps", None, zylldap.TLSInitError),                # the CA file cannot be read
])
def test_refused_connections(tls_server, pki, how, ca, error):
    ca_file = pki[ca] if ca else pki["ca"] + ".missing"
    with pytest.raises(error):
        if how == "starttls":
            zylldap.connect(tls_server.url, ca_file=ca_file, start_tls=True, timeout=10)
        else:
            host = "127.0.0.2" if how.endswith("127.0.0.2") else "127.0.0.1"
            with zylldap.connect(f"ldaps://{host}:{tls_server.tls_port}", ca_file=ca_file, timeout=10) as conn:
                conn.search(BASE, scope="base").all()
    # A good connection still works after the failure, with its own CA.
    with zylldap.connect(tls_server.ldaps_url, ca_file=pki["ca"], timeout=10) as conn:
        assert conn.whoami() == ""
