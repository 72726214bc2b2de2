import pytest

import zylldap
from conftest import ADMIN, ADMIN_PW, BASE


def test_ldaps_and_starttls_verified(tls_server, pki):
    with zylldap.connect(tls_server.ldaps_url, ca_file=pki["ca"], timeout=10) as conn:
        conn.bind(ADMIN, ADMIN_PW)
        assert conn.whoami() == f"dn:{ADMIN}"
    with zylldap.connect(tls_server.url, ca_file=pki["ca"], start_tls=True, timeout=10) as conn:
        assert conn.search(BASE, scope="base").all()[0].dn == BASE


@pytest.mark.parametrize("how", ["ldaps", "starttls"])
def test_untrusted_certificate_is_refused(tls_server, pki, how):
    with pytest.raises(zylldap.TLSError):
        if how == "ldaps":
            with zylldap.connect(tls_server.ldaps_url, ca_file=pki["other"], timeout=10) as conn:
                conn.search(BASE, scope="base").all()
        else:
            zylldap.connect(tls_server.url, ca_file=pki["other"], start_tls=True, timeout=10)


def test_name_mismatch_is_refused(tls_server, pki):
    # The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    with pytest.raises(zylldap.TLSError):
        with zylldap.connect(f"ldaps://127.0.0.2:{tls_server.tls_port}", ca_file=pki["ca"], timeout=10) as conn:
            conn.search(BASE, scope="base").all()
