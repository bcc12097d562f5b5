#!/usr/bin/python3
"""Makes certificate authorities and server certificates for the certificate checks.

usage: cert_make.py DIR
Keys and certificates come from the openssl command; the cases that need a field
no openssl option writes (old dates, GeneralizedTime, a short modulus, a broken
signature block, an unknown algorithm) are an openssl certificate whose
to-be-signed part is edited here and signed again with the authority's key.
Writes DIR/CASE.der for every case and DIR/authorities.tsv, one line per
authority: name, C, ST, L, O, OU, CN, modulus hex, exponent hex (absent names empty),
and DIR/server.modulus, the hex modulus of the server key most cases carry.
"""
import hashlib
import os
import subprocess
import sys

from cryptography.hazmat.primitives.serialization import load_pem_private_key

CONFIG = """[req]
distinguished_name = dn
string_mask = {mask}
prompt = no
[dn]
[ext]
basicConstraints = CA:false
keyUsage = digitalSignature, keyEncipherment
subjectAltName = DNS:localhost
[ca_ext]
basicConstraints = CA:true
"""

AUTHORITIES = {
    # The service's own authority: every name present, exponent 3.
    "service": ("/C=US/ST=California/L=Redwood City/O=Test Online/OU=Online Technology Group/CN=Test Online CA",
                1024, 3),
    # The second kind: country, organization and unit only, a 1000-bit key.
    "second": ("/C=US/O=Example Data Security, Inc./OU=Secure Server Certification Authority", 1000, 65537),
    "other": ("/C=US/O=Nobody Trusts Me/CN=Other CA", 1024, 65537),
}

MD5_INFO = bytes.fromhex("3020300c06082a864886f70d020505000410")
SHA1_INFO = bytes.fromhex("3021300906052b0e03021a05000414")
MD5_RSA = bytes.fromhex("06092a864886f70d010104")
SHA1_RSA = bytes.fromhex("06092a864886f70d010105")


def run(*args, stdin=None):
    subprocess.run(args, check=True, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Maker:
    def __init__(self, folder):
        self.folder = folder
        self.serial = 1
        for mask in ("nombstr", "utf8only"):
            with open(self.path(f"{mask}.cnf"), "w") as f:
                f.write(CONFIG.format(mask=mask))

    def path(self, name):
        return os.path.join(self.folder, name)

    def key(self, name, bits=1024, exponent=65537):
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
            "-pkeyopt", f"rsa_keygen_pubexp:{exponent}", "-out", self.path(name + ".key"))

    def ec_key(self, name):
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", self.path(name + ".key"))

    def authority(self, name, subject, key):
        run("openssl", "req", "-new", "-x509", "-key", self.path(key + ".key"), "-subj", subject, "-sha1",
            "-days", "3650", "-config", self.path("nombstr.cnf"), "-extensions", "ca_ext",
            "-out", self.path(name + ".pem"))

    def issue(self, name, subject, issuer, key=None, digest="sha1", version3=True, mask="nombstr",
              serial=None, issuer_key=None):
        key = key or name
        if not os.path.exists(self.path(key + ".key")):
            self.key(key)
        csr = self.path(name + ".csr")
        run("openssl", "req", "-new", "-key", self.path(key + ".key"), "-subj", subject,
            "-config", self.path(mask + ".cnf"), "-out", csr)
        if serial is None:
            serial = self.serial
            self.serial += 1
        args = ["openssl", "x509", "-req", "-in", csr, "-CA", self.path(issuer + ".pem"),
                "-CAkey", self.path((issuer_key or issuer) + ".key"), "-set_serial", str(serial),
                "-days", "3650", "-" + digest, "-outform", "DER", "-out", self.path(name + ".der")]
        if version3:
            args += ["-extfile", self.path(mask + ".cnf"), "-extensions", "ext"]
        run(*args)

    def self_signed(self, name, subject):
        self.key(name)
        run("openssl", "req", "-new", "-x509", "-key", self.path(name + ".key"), "-subj", subject, "-sha1",
            "-days", "3650", "-config", self.path("nombstr.cnf"), "-outform", "DER", "-out", self.path(name + ".der"))

    def read(self, name):
        with open(self.path(name + ".der"), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name + ".der"), "wb") as f:
            f.write(data)

    def private_numbers(self, key):
        with open(self.path(key + ".key"), "rb") as f:
            return load_pem_private_key(f.read(), None).private_numbers()

    def write_authorities(self, names):
        with open(self.path("authorities.tsv"), "w") as f:
            for name, key in names:
                subject = AUTHORITIES[name][0] if name in AUTHORITIES else name
                fields = dict(part.split("=", 1) for part in subject.strip("/").split("/"))
                public = self.private_numbers(key).public_numbers
                modulus = public.n.to_bytes((public.n.bit_length() + 7) // 8, "big")
                row = [name] + [fields.get(k, "") for k in ("C", "ST", "L", "O", "OU", "CN")]
                row += [modulus.hex(), public.e.to_bytes(4, "big").hex()]
                f.write("\t".join(row) + "\n")


# A small DER codec: elements as [tag, content] with constructed content as lists.
def der_length(length):
    if length < 0x80:
        return bytes([length])
    body = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 + len(body)]) + body


def der_read(data, position):
    tag = data[position]
    length = data[position + 1]
    position += 2
    if length >= 0x80:
        count = length - 0x80
        length = int.from_bytes(data[position:position + count], "big")
        position += count
    return tag, data[position:position + length], position + length


def der_parse(data):
    items = []
    position = 0
    while position < len(data):
        tag, content, position = der_read(data, position)
        items.append([tag, der_parse(content) if tag in (0x30, 0x31, 0xA0, 0xA3) else content])
    return items


def der_encode(items):
    out = b""
    for tag, content in items:
        body = der_encode(content) if isinstance(content, list) else content
        out += bytes([tag]) + der_length(len(body)) + body
    return out


def sign_block(tbs, numbers, digest, block_kind="good"):
    modulus_length = (numbers.public_numbers.n.bit_length() + 7) // 8
    info, value = (MD5_INFO, hashlib.md5(tbs).digest()) if digest == "md5" else (SHA1_INFO, hashlib.sha1(tbs).digest())
    tail = info + value
    if block_kind == "good":
        block = b"\x00\x01" + b"\xff" * (modulus_length - 3 - len(tail)) + b"\x00" + tail
    elif block_kind == "type2":
        block = b"\x00\x02" + b"\x5a" * (modulus_length - 3 - len(tail)) + b"\x00" + tail
    else:  # the digest alone in the last bytes, no DigestInfo
        block = b"\x00\x01" + b"\xff" * (modulus_length - 3 - len(value)) + b"\x00" + value
    return pow(int.from_bytes(block, "big"), numbers.d, numbers.public_numbers.n).to_bytes(modulus_length, "big")


def resign(maker, source, name, authority, edit, digest="sha1", block_kind="good"):
    """Edits the to-be-signed part of SOURCE with EDIT(tbs items) and signs it again."""
    cert = der_parse(maker.read(source))[0]
    tbs_items = cert[1][0][1]
    edit(tbs_items)
    tbs = der_encode([[0x30, tbs_items]])
    signature = sign_block(tbs, maker.private_numbers(authority), digest, block_kind)
    cert[1][0] = [0x30, tbs_items]
    cert[1][2] = [0x03, b"\x00" + signature]
    maker.write(name, der_encode([cert]))


def validity_index(tbs_items):
    # version [0], serial, algorithm, issuer, validity
    return 4 if tbs_items[0][0] == 0xA0 else 3


def set_validity(tag, start, end):
    def edit(tbs_items):
        tbs_items[validity_index(tbs_items)] = [0x30, [[tag, start.encode()], [tag, end.encode()]]]
    return edit


def set_modulus(length):
    def edit(tbs_items):
        key_info = tbs_items[validity_index(tbs_items) + 2]
        modulus = b"\xc3" + bytes(range(1, length - 1)) + b"\x01"
        rsa_key = der_encode([[0x30, [[0x02, b"\x00" + modulus], [0x02, b"\x01\x00\x01"]]]])
        key_info[1][1] = [0x03, b"\x00" + rsa_key]
    return edit


def set_common_name(tag, text):
    def edit(tbs_items):
        subject = tbs_items[validity_index(tbs_items) + 1]
        for rdn in subject[1]:
            for attribute in rdn[1]:
                if attribute[1][0] == [0x06, bytes.fromhex("550403")]:
                    attribute[1][1] = [tag, text]
    return edit


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    maker = Maker(folder)
    for name, (subject, bits, exponent) in AUTHORITIES.items():
        maker.key(name, bits, exponent)
        maker.authority(name, subject, name)
    # Authorities with the names of a trusted one changed but its key kept.
    maker.authority("service_unit", AUTHORITIES["service"][0].replace("Online Technology Group", "Another Unit"),
                    "service")
    maker.authority("second_locality", AUTHORITIES["second"][0].replace("/O=", "/L=Anytown/O="), "second")
    # Trusted names over a key of its own: signatures fail.
    maker.key("impostor", 1024, 3)
    maker.authority("impostor", AUTHORITIES["service"][0], "impostor")
    maker.write_authorities([("service", "service"), ("second", "second")])

    host = "/C=US/O=Test Online/CN=localhost"
    maker.issue("v1_sha1", host, "service", key="server", version3=False)
    maker.issue("v3_sha1", host, "service", key="server")
    maker.issue("v1_md5", host, "service", key="server", digest="md5", version3=False)
    maker.issue("v3_md5", host, "service", key="server", digest="md5")
    maker.issue("second_md5", host, "second", key="server", digest="md5")
    maker.issue("second_sha1_v1", host, "second", key="server", version3=False)
    maker.issue("second_locality", host, "second_locality", key="server", issuer_key="second")
    maker.issue("unit_differs", host, "service_unit", key="server", issuer_key="service")
    maker.issue("impostor", host, "impostor", key="server")
    maker.issue("sha256", host, "service", key="server", digest="sha256")
    maker.issue("upper_cn", "/C=US/CN=LOCALHOST", "service", key="server")
    maker.issue("long_cn", "/C=US/CN=a-rather-long-host-name-for-tests.example", "service", key="server")
    maker.issue("utf8_cn", host, "service", key="server", mask="utf8only")
    maker.issue("long_serial", host, "service", key="server", serial=int("7f" + "ab" * 32, 16))
    maker.issue("serial_32", host, "service", key="server", serial=int("7f" + "ab" * 31, 16))
    maker.self_signed("self_signed", host)
    maker.issue("intermediate_ca", "/C=US/O=Test Online/CN=Test Intermediate", "service", key="intermediate")
    os.replace(maker.path("intermediate_ca.der"), maker.path("intermediate.der"))
    run("openssl", "x509", "-inform", "DER", "-in", maker.path("intermediate.der"),
        "-out", maker.path("intermediate.pem"))
    maker.issue("by_intermediate", host, "intermediate", key="server")
    public = maker.private_numbers("server").public_numbers
    with open(maker.path("server.modulus"), "w") as f:
        f.write(public.n.to_bytes((public.n.bit_length() + 7) // 8, "big").hex())
    maker.ec_key("ec_server")
    maker.issue("ec_key", host, "service", key="ec_server")

    resign(maker, "v3_sha1", "past_dates", "service", set_validity(0x17, "010101000000Z", "020101000000Z"))
    resign(maker, "v3_sha1", "generalized_time", "service",
           set_validity(0x18, "20010101000000Z", "20600101000000Z"))
    resign(maker, "v3_sha1", "modulus_63", "service", set_modulus(63))
    resign(maker, "v3_sha1", "modulus_64", "service", set_modulus(64))
    resign(maker, "v3_sha1", "cn_embedded_zero", "service", set_common_name(0x14, b"localhost\x00.example"))
    resign(maker, "v3_sha1", "cn_t61", "service", set_common_name(0x14, b"localhost"))
    resign(maker, "v3_sha1", "type2_block", "service", lambda tbs: None, block_kind="type2")
    resign(maker, "v3_sha1", "bare_digest", "service", lambda tbs: None, block_kind="bare")
    # A common-name OID where the signature algorithm belongs, in both places.
    with open(maker.path("v3_sha1.der"), "rb") as f:
        data = f.read()
    name_oid = bytes.fromhex("0609550403") + bytes(6)
    maker.write("name_oid_algorithm", data.replace(SHA1_RSA, name_oid))


if __name__ == "__main__":
    main()
