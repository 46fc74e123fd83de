"""Independent readers for simage files and their certificates: header
fields with struct, both checks with zlib and hashlib, certificate
signatures with openssl."""
import hashlib
import os
import struct
import subprocess
import tempfile
import zlib

CERT_SIZE = 1152
CURVE_BYTES = {3: 24, 4: 24, 5: 28, 6: 28, 7: 32, 8: 32, 9: 48, 10: 66}
CURVE_CODES = {"secp192k1": 3, "secp192r1": 4, "secp224k1": 5, "secp224r1": 6,
               "secp256k1": 7, "secp256r1": 8, "secp384r1": 9, "secp521r1": 10}

HEADER_FIELDS = [
    # name, offset, struct format
    ("magic", 0, "4s"), ("image_size", 36, "<I"), ("name", 40, "64s"), ("format", 104, "<H"),
    ("patch", 106, "<H"), ("minor", 108, "<H"), ("major", 110, "<H"), ("revision", 112, "<I"),
    ("platform", 116, "<I"), ("timestamp", 120, "<I"), ("header_size", 124, "<I"), ("check", 128, "<I"),
    ("payload_offset", 164, "<I"), ("payload_size", 168, "<I"), ("flags", 172, "<I"),
    ("load", 176, "<Q"), ("entry", 184, "<Q"), ("priv_offset", 192, "<I"), ("priv_size", 196, "<I"),
    ("key_offset", 204, "<I"), ("key_size", 208, "<I"), ("privcert_offset", 212, "<I"),
    ("privcert_size", 216, "<I"), ("debug_offset", 220, "<I"), ("debug_size", 224, "<I"),
    ("devel_offset", 228, "<I"), ("devel_size", 232, "<I"),
]


def header(data):
    return {name: struct.unpack_from(fmt, data, off)[0] for name, off, fmt in HEADER_FIELDS}


def check_value(method, data):
    if method == 0:
        return struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF) + bytes(28)
    return hashlib.sha256(data).digest()


def align64(n):
    return (n + 63) // 64 * 64


def verify_file(data):
    """Problems of an simage file, recomputed independently; empty when sound."""
    problems = []
    h = header(data)
    hs = h["header_size"]
    if h["magic"] != b"SIHR" or h["format"] != 1:
        problems.append("magic or format")
    if h["image_size"] != len(data) or len(data) % 64:
        problems.append("image size %d, file %d" % (h["image_size"], len(data)))
    if data[4:36] != check_value(h["check"], data[36:hs]):
        problems.append("header check")
    if data[132:164] != check_value(h["check"], data[hs:]):
        problems.append("payload check")
    # Sections follow each other on the 64-byte grid.
    at = hs
    if h["payload_offset"] != hs:
        problems.append("payload offset")
    at += align64(h["payload_size"])
    for kind in ("key", "debug", "devel"):
        size = h[kind + "_size"]
        if size == 0:
            if h[kind + "_offset"] != 0:
                problems.append(kind + " offset of an absent cert")
            continue
        if h[kind + "_offset"] != at or size != CERT_SIZE:
            problems.append(kind + " placement")
        at += align64(size)
    if data[236:hs] != bytes(hs - 236):
        problems.append("header tail not zero")
    return problems


def certs(data):
    h = header(data)
    out = {}
    for kind in ("key", "debug", "devel"):
        if h[kind + "_size"]:
            off = h[kind + "_offset"]
            out[kind] = data[off:off + h[kind + "_size"]]
    return out


def cert_fields(cert):
    ctype, pk_type, size = struct.unpack_from("<III", cert, 1036)
    return {"type": ctype, "pk_type": pk_type, "size": size, "body": cert[1048:]}


def der_integer(value):
    raw = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return b"\x02" + der_length(len(raw)) + raw


def der_length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def openssl_verify_cert(cert, pub_pem):
    """Verifies the certificate's signature over its 116 signed bytes with
    openssl and the given public key. Returns (ok, openssl output)."""
    f = cert_fields(cert)
    signed = cert[1036:1152]
    args = []
    if f["pk_type"] in (1, 2):
        length = struct.unpack_from("<I", cert, 520)[0]
        sig = cert[524:524 + length]
        if f["pk_type"] == 2:
            args = ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"]
    else:
        n = CURVE_BYTES[struct.unpack_from("<I", cert, 160)[0]]
        r = int.from_bytes(cert[520:520 + n], "big")
        s = int.from_bytes(cert[600:600 + n], "big")
        body = der_integer(r) + der_integer(s)
        sig = b"\x30" + der_length(len(body)) + body
    with tempfile.TemporaryDirectory() as d:
        data_path = os.path.join(d, "signed.bin")
        sig_path = os.path.join(d, "sig.bin")
        with open(data_path, "wb") as fh:
            fh.write(signed)
        with open(sig_path, "wb") as fh:
            fh.write(sig)
        p = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub_pem, "-signature", sig_path] + args
                           + [data_path], capture_output=True)
    text = (p.stdout + p.stderr).decode("utf-8", "replace")
    return p.returncode == 0 and "Verified OK" in text, text


def raw_public_key(pub_pem):
    """The raw public key form built from the PEM with python's own parser."""
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.hazmat.primitives.serialization import load_pem_public_key
    with open(pub_pem, "rb") as fh:
        key = load_pem_public_key(fh.read())
    if isinstance(key, rsa.RSAPublicKey):
        nums = key.public_numbers()
        n_len = (nums.n.bit_length() + 7) // 8
        raw = struct.pack("<I", n_len) + nums.e.to_bytes(4, "big") + nums.n.to_bytes(n_len, "big")
        return raw.ljust(520, b"\0")
    assert isinstance(key, ec.EllipticCurvePublicKey)
    code = CURVE_CODES[key.curve.name]
    n = CURVE_BYTES[code]
    nums = key.public_numbers()
    return (nums.x.to_bytes(n, "big").ljust(80, b"\0") + nums.y.to_bytes(n, "big").ljust(80, b"\0")
            + struct.pack("<I", code))


def key_hash(pub_pem):
    return hashlib.sha256(raw_public_key(pub_pem)).digest()


def build_image(payload=b"", name=b"", check=0, header_size=256, load=0, entry=0, flags=0,
                key=b"", debug=b"", devel=b"", timestamp=0, version=(1, 0, 0), revision=0, platform=0):
    """An simage file written by this independent builder."""
    at = header_size + align64(len(payload))
    placed = []
    for cert in (key, debug, devel):
        placed.append((at if cert else 0, len(cert)))
        at += align64(len(cert))
    size = placed[-1][0] + len(devel) if devel else at
    out = bytearray(size)
    out[0:4] = b"SIHR"
    struct.pack_into("<I", out, 36, size)
    out[40:40 + len(name[:64])] = name[:64]
    struct.pack_into("<HHHHIIIII", out, 104, 1, version[2], version[1], version[0], revision, platform,
                     timestamp, header_size, check)
    struct.pack_into("<IIIQQ", out, 164, header_size, len(payload), flags, load, entry)
    struct.pack_into("<II", out, 204, *placed[0])
    struct.pack_into("<II", out, 220, *placed[1])
    struct.pack_into("<II", out, 228, *placed[2])
    out[header_size:header_size + len(payload)] = payload
    for (off, n), cert in zip(placed, (key, debug, devel)):
        out[off:off + n] = cert
    out[132:164] = check_value(check, bytes(out[header_size:]))
    out[4:36] = check_value(check, bytes(out[36:header_size]))
    return bytes(out)
