"""A throwaway PKI made with openssl at test time: a root CA, the broker's certificate for
broker.test, a client certificate, and other roots for tests of a wrong chain."""

import os

from .namespace import BROKER_HOST, base_dir, run_checked


class Pki:
    """A throwaway PKI: a root CA, the broker's certificate for broker.test, a client certificate."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.ca_key, self.ca = self._path("ca.key"), self._path("ca.pem")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key,
                      "-out", self.ca, "-days", "2", "-subj", "/CN=e2e test root CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.broker_key, self.broker_cert = self.issue(
            "broker", "/CN=" + BROKER_HOST,
            ["subjectAltName=DNS:" + BROKER_HOST, "extendedKeyUsage=serverAuth"])
        self.client_key, self.client_cert = self.issue(
            "client", "/CN=gateway e2e client", ["extendedKeyUsage=clientAuth"])

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _openssl(self, *args):
        run_checked(["openssl", *args], "openssl " + args[0])

    def other_root(self, name):
        """Key and certificate of another self-signed root CA, which signs nothing of the site."""
        key, cert = self._path(name + ".key"), self._path(name + ".pem")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                      "-out", cert, "-days", "2", "-subj", f"/CN=e2e {name}",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return key, cert

    def issue(self, name, subject, extensions, ca=None, ca_key=None, days=2):
        """Key and certificate signed by the root (or by ca/ca_key); returns their paths."""
        key, csr, cert, ext = (self._path(name + s) for s in (".key", ".csr", ".pem", ".ext"))
        with open(ext, "w") as f:
            f.write("\n".join(extensions) + "\n")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                      "-subj", subject)
        self._openssl("x509", "-req", "-in", csr, "-CA", ca or self.ca, "-CAkey",
                      ca_key or self.ca_key, "-CAcreateserial", "-out", cert, "-days", str(days),
                      "-extfile", ext)
        return key, cert


_pki = None


def pki():
    """One PKI per test file: making keys is the slow part."""
    global _pki
    if _pki is None:
        _pki = Pki(os.path.join(base_dir(), "pki"))
    return _pki
