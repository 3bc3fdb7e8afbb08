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

    def issue(self, name, subject, extensions, ca=None, ca_key=None, days=400):
        """Key and certificate signed by the root (or by ca/ca_key); returns their paths. By
        default valid for longer than the gateway's 30 days of warning of a certificate's end."""
        key, csr, cert, ext = (self._path(name + s) for s in (".key", ".csr", ".pem", ".ext"))
        with open(ext, "w") as f:
            f.write("\n".join(extensions) + "\n")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                      "-subj", subject)
        self._openssl("x509", "-req", "-in", csr, "-CA", ca or self.ca, "-CAkey",
                      ca_key or self.ca_key, "-CAcreateserial", "-out", cert, "-days", str(days),
                      "-extfile", ext)
        return key, cert


    def issue_window(self, name, subject, extensions, start, end, ca=None, ca_key=None):
        """An EC key and a certificate valid from start to end (datetime, UTC), signed by the
        root (or ca/ca_key) with openssl ca, which takes a fixed window; returns their paths."""
        key, csr, cert = (self._path(name + s) for s in (".key", ".csr", ".pem"))
        d = self._path(name + ".ca")
        os.makedirs(d)
        open(os.path.join(d, "index.txt"), "w").close()
        conf = os.path.join(d, "ca.cnf")
        with open(conf, "w") as f:
            f.write(f"""[ca]
default_ca = site
[site]
database = {d}/index.txt
new_certs_dir = {d}
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
email_in_dn = no
[any]
commonName = supplied
[ext]
basicConstraints = CA:FALSE
""" + "".join(e.replace("=", " = ", 1) + "\n" for e in extensions))
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", key, "-out", csr, "-subj", subject)
        stamp = "%Y%m%d%H%M%SZ"
        self._openssl("ca", "-batch", "-notext", "-config", conf, "-cert", ca or self.ca,
                      "-keyfile", ca_key or self.ca_key, "-in", csr, "-out", cert,
                      "-startdate", start.strftime(stamp), "-enddate", end.strftime(stamp),
                      "-extensions", "ext")
        return key, cert


    def issue_dated(self, name, subject, extensions, start, end):
        """Key and certificate signed by the root, valid from start to end (openssl's
        YYYYMMDDHHMMSSZ), also in the past or the future; returns their paths."""
        key, csr, cert, ext = (self._path(name + s) for s in (".key", ".csr", ".pem", ".ext"))
        db = self._path(name + ".db")
        os.makedirs(db, exist_ok=True)
        open(os.path.join(db, "index.txt"), "w").close()
        with open(os.path.join(db, "serial"), "w") as f:
            f.write("1000\n")
        with open(ext, "w") as f:
            f.write("[ca]\ndefault_ca = d\n[d]\n"
                    f"database = {db}/index.txt\nnew_certs_dir = {db}\nserial = {db}/serial\n"
                    "default_md = sha256\npolicy = p\nunique_subject = no\nx509_extensions = x\n"
                    "[p]\ncommonName = supplied\n[x]\n" + "\n".join(extensions) + "\n")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                      "-subj", subject)
        self._openssl("ca", "-batch", "-config", ext, "-cert", self.ca, "-keyfile", self.ca_key,
                      "-in", csr, "-out", cert, "-startdate", start, "-enddate", end, "-notext")
        return key, cert


_pki = None


def pki():
    """One PKI per test file: making keys is the slow part."""
    global _pki
    if _pki is None:
        _pki = Pki(os.path.join(base_dir(), "pki"))
    return _pki
