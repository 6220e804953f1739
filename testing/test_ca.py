#!/usr/bin/env python3
"""A throw-away certificate authority and server certificate for local tests.

make_test_ca(folder) writes, with the openssl command:
  ca.key, ca.pem          the CA (basicConstraints critical CA:TRUE)
  server.key, server.pem  a server certificate for IP:127.0.0.1 and DNS:localhost
  certs/                  ca.pem again under its subject hash, for SSL_CERT_DIR
and returns their paths. Files already there are kept, so a folder can be
shared by several servers. Keys are EC P-256 and valid for 30 days.

Usage: test_ca.py FOLDER
"""

import os
import subprocess
import sys


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_ca(folder, name="Zembrithal Test CA"):
    os.makedirs(folder, exist_ok=True)
    p = {k: os.path.join(folder, f) for k, f in (
        ("ca_key", "ca.key"), ("ca", "ca.pem"), ("key", "server.key"), ("cert", "server.pem"),
        ("dir", "certs"))}
    if not os.path.exists(p["ca"]):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", p["ca_key"], "-out", p["ca"], "-days", "30", "-subj", "/CN=" + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    if not os.path.exists(p["cert"]):
        csr = os.path.join(folder, "server.csr")
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", p["key"], "-out", csr, "-subj", "/CN=localhost")
        _openssl("x509", "-req", "-in", csr, "-CA", p["ca"], "-CAkey", p["ca_key"],
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "30",
                 "-extfile", ext, "-out", p["cert"])
        os.remove(csr)
        os.remove(ext)
    if not os.path.isdir(p["dir"]):
        os.makedirs(p["dir"])
        subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", p["ca"]],
                                      check=True, capture_output=True, text=True).stdout.strip()
        with open(p["ca"], "rb") as src, open(os.path.join(p["dir"], subject_hash + ".0"), "wb") as dst:
            dst.write(src.read())
    return p


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for key, path in make_test_ca(sys.argv[1]).items():
        print(f"{key}={path}")
