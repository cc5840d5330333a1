#!/usr/bin/python3
"""Reads a certificate request (and optionally its private key) with python3-cryptography and
prints what a test needs to check as one JSON object. Usage: inspect_csr.py CSR.pem [KEY.pem]"""
import base64
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def pem_body_ok(text):
    lines = text.split("\n")
    if text[-1:] != "\n" or not lines[0].startswith("-----BEGIN ") or not lines[-2].startswith("-----END "):
        return False
    body = lines[1:-2]
    return all(len(l) == 64 for l in body[:-1]) and 0 < len(body[-1]) <= 64


def main():
    csr_text = open(sys.argv[1]).read()
    csr = x509.load_pem_x509_csr(csr_text.encode())
    numbers = csr.public_key().public_numbers()
    out = {
        "csr_pem_ok": pem_body_ok(csr_text) and csr_text.startswith("-----BEGIN CERTIFICATE REQUEST-----\n"),
        "signature_valid": csr.is_signature_valid,
        "signature_oid": csr.signature_algorithm_oid.dotted_string,
        "key_bits": csr.public_key().key_size,
        "exponent": numbers.e,
        "modulus": format(numbers.n, "x"),
        # Each RDN as its attributes in encoded order: [oid, string type, value].
        "rdns": [[[a.oid.dotted_string, a._type.name, a.value] for a in rdn] for rdn in csr.subject.rdns],
        "attributes": [a.oid.dotted_string for a in csr.attributes],
        "extensions": [],
    }
    for ext in csr.extensions:
        entry = {"oid": ext.oid.dotted_string, "critical": ext.critical}
        if isinstance(ext.value, x509.SubjectAlternativeName):
            entry["names"] = [[type(n).__name__, n.value] for n in ext.value]
        out["extensions"].append(entry)
    if len(sys.argv) > 2:
        key_text = open(sys.argv[2]).read()
        key = serialization.load_pem_private_key(key_text.encode(), password=None)
        body = "".join(key_text.strip().split("\n")[1:-1])
        pkcs1 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption())
        out["key_pem_ok"] = pem_body_ok(key_text) and key_text.startswith("-----BEGIN RSA PRIVATE KEY-----\n")
        out["key_is_pkcs1"] = base64.b64decode(body) == pkcs1
        out["key_matches"] = key.public_key().public_numbers() == numbers
    print(json.dumps(out))


main()
