#!/usr/bin/python3
"""Makes a test certificate authority and server certificates with the openssl command.

usage: ssl3_certs.py DIR [--cn NAME]... [--ca-bits N] [--ca-exponent E] [--digest sha1|md5]
Writes into DIR:
  ca.key, ca.pem         the authority (C=US, ST=Test State, L=Test City,
                         O=Test Online Services, OU=Test Certificates, CN=Test Online CA),
                         1024 bits, exponent 3 by default
  ca.modulus, ca.exponent the authority's public key as raw big-endian bytes
  NAME.key, NAME.pem     a 1024-bit server key and its certificate for common name
                         NAME (default "localhost"), signed by the authority
  self.key, self.pem     a self-signed certificate for the first NAME (an untrusted issuer)
Names are PrintableString, signatures use the chosen digest with RSA.
"""
import argparse
import os
import subprocess

CA_SUBJECT = "/C=US/ST=Test State/L=Test City/O=Test Online Services/OU=Test Certificates/CN=Test Online CA"
CONFIG = """[req]
distinguished_name = dn
string_mask = default
prompt = no
[dn]
[ext]
basicConstraints = CA:true
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_key(path, bits, exponent):
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
            "-pkeyopt", "rsa_keygen_pubexp:%d" % exponent, "-out", path)


def public_numbers(cert_path):
    text = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-modulus"],
                          check=True, capture_output=True, text=True).stdout
    modulus = bytes.fromhex(text.strip().split("=", 1)[1])
    dump = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-text"],
                          check=True, capture_output=True, text=True).stdout
    exponent = int(dump.split("Exponent:")[1].split()[0])
    return modulus, exponent


def main():
    parser = argparse.ArgumentParser(description="test certificates for the SSL 3.0 server")
    parser.add_argument("dir")
    parser.add_argument("--cn", action="append")
    parser.add_argument("--ca-bits", type=int, default=1024)
    parser.add_argument("--ca-exponent", type=int, default=3)
    parser.add_argument("--digest", default="sha1", choices=["sha1", "md5"])
    options = parser.parse_args()
    names = options.cn or ["localhost"]
    os.makedirs(options.dir, exist_ok=True)
    path = lambda name: os.path.join(options.dir, name)
    with open(path("openssl.cnf"), "w") as config:
        config.write(CONFIG)
    digest = "-" + options.digest

    make_key(path("ca.key"), options.ca_bits, options.ca_exponent)
    openssl("req", "-config", path("openssl.cnf"), "-new", "-x509", digest, "-days", "3650",
            "-key", path("ca.key"), "-subj", CA_SUBJECT, "-extensions", "ext", "-out", path("ca.pem"))
    modulus, exponent = public_numbers(path("ca.pem"))
    with open(path("ca.modulus"), "wb") as out:
        out.write(modulus)
    with open(path("ca.exponent"), "wb") as out:
        out.write(exponent.to_bytes(4, "big"))

    for serial, name in enumerate(names, start=2):
        make_key(path(name + ".key"), 1024, 65537)
        openssl("req", "-config", path("openssl.cnf"), "-new", "-key", path(name + ".key"),
                "-subj", "/C=US/O=Test Online Services/CN=" + name, "-out", path(name + ".csr"))
        openssl("x509", "-req", digest, "-days", "3650", "-in", path(name + ".csr"),
                "-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-set_serial", str(serial),
                "-out", path(name + ".pem"))

    make_key(path("self.key"), 1024, 65537)
    openssl("req", "-config", path("openssl.cnf"), "-new", "-x509", digest, "-days", "3650",
            "-key", path("self.key"), "-subj", "/C=US/O=Test Online Services/CN=" + names[0],
            "-out", path("self.pem"))


if __name__ == "__main__":
    main()
