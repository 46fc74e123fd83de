"""The signing commands, sclearsign and simageinfo on real keys. Every image
written is re-read here: header fields with struct, both checks with zlib or
hashlib, every certificate signature with openssl."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, Scratch, run  # noqa: E402
import simage_util as su  # noqa: E402

c = Checker()
scratch = Scratch()
tmp = scratch.dir
path = scratch.path
read = scratch.read
write = scratch.write


# Keys: RSA and EC roots, an EC debug key and an RSA devel key, all made by skeygen.
KEYS = {
    "root_rsa": ["--type", "rsa", "--bits", "2048"],
    "root_ec": ["--type", "ec", "--curve", "secp521r1"],
    "debug_ec": ["--type", "ec", "--curve", "secp256k1"],
    "devel_rsa": ["--type", "rsa", "--bits", "2048"],
    "other_ec": ["--type", "ec", "--curve", "secp256r1"],
}
for stem, extra in KEYS.items():
    r = run("skeygen", *extra, path(stem + ".pri"), path(stem + ".pub"))
    assert r.rc == 0, r


def pri(stem):
    return path(stem + ".pri")


def pub(stem):
    return path(stem + ".pub")


def check_image(name, what):
    """The file is sound and every certificate verifies with openssl against
    the key its raw form names."""
    data = read(name)
    problems = su.verify_file(data)
    c.check(not problems, "%s: independent re-read: %s" % (what, problems))
    return data


def openssl_check(cert, key_stem, what):
    ok, text = su.openssl_verify_cert(cert, pub(key_stem))
    c.check(ok, what + ": openssl verifies the signature", text)
    c.check(hashlib.sha256(cert[:164 if su.cert_fields(cert)["pk_type"] == 0 else 520]).digest()
            == su.key_hash(pub(key_stem)), what + ": raw key is the signer's")


# The unsigned input: a payload with addresses and flags, from the
# independent builder, so the commands also read a file they did not write.
PAYLOAD = bytes((i * 13) & 0xFF for i in range(1000))
write("unsigned.img", su.build_image(PAYLOAD, name=b"chain", check=1, load=0x60001000, entry=0x60001235,
                                     flags=0, timestamp=1700000000))

# Step by step: ssign, ssigndebug, ssigndevel.
r = run("ssign", "--debug_pub", pub("debug_ec"), pri("root_rsa"), pub("root_rsa"), "0x10", path("unsigned.img"),
        path("k.img"))
c.check(r.rc == 0 and r.out == "", "ssign", r)
r = run("ssigndebug", pri("debug_ec"), pub("debug_ec"), pub("devel_rsa"), "0xff00", path("k.img"), path("kd.img"))
c.check(r.rc == 0 and r.out == "", "ssigndebug", r)
r = run("ssigndevel", "--pkcsv15", pri("devel_rsa"), pub("devel_rsa"), "7", "0a0b0c", path("kd.img"),
        path("kdv.img"))
c.check(r.rc == 0 and r.out == "", "ssigndevel", r)

data = check_image("kdv.img", "step by step")
h = su.header(data)
cs = su.certs(data)
c.check(data[h["header_size"]:h["header_size"] + len(PAYLOAD)] == PAYLOAD, "payload kept")
c.check(sorted(cs) == ["debug", "devel", "key"], "three certificates")
key = su.cert_fields(cs["key"])
c.check(key["type"] == 1 and key["pk_type"] == 2 and key["size"] == 1152, "key cert: type 1, RSA-PSS", key)
c.check(cs["key"][1048:1080] == hashlib.sha256(PAYLOAD).digest(), "key cert: payload hash")
c.check(cs["key"][1080:1112] == su.key_hash(pub("debug_ec")), "key cert: debug key hash")
c.check(struct.unpack_from("<IIIQQ", cs["key"], 1112) == (16, 1000, 0, 0x60001000, 0x60001235),
        "key cert: version, size, flags, addresses")
dbg = su.cert_fields(cs["debug"])
c.check(dbg["type"] == 2 and dbg["pk_type"] == 0, "debug cert: type 2, ECDSA", dbg)
c.check(cs["debug"][1048:1080] == su.key_hash(pub("devel_rsa")), "debug cert: devel key hash")
c.check(struct.unpack_from("<I", cs["debug"], 1080)[0] == 0xff00, "debug cert: mask")
dev = su.cert_fields(cs["devel"])
c.check(dev["type"] == 3 and dev["pk_type"] == 1, "devel cert: type 3, PKCS#1 v1.5", dev)
c.check(cs["devel"][1048:1080] == bytes.fromhex("0a0b0c") + bytes(29), "devel cert: soc id")
c.check(struct.unpack_from("<I", cs["devel"], 1080)[0] == 7, "devel cert: mask")
openssl_check(cs["key"], "root_rsa", "key cert (RSA-PSS)")
openssl_check(cs["debug"], "debug_ec", "debug cert (secp256k1)")
openssl_check(cs["devel"], "devel_rsa", "devel cert (PKCS#1 v1.5)")

# simageinfo shows every verification OK, times in UTC.
r = run("simageinfo", path("kdv.img"), env={"TZ": "UTC"})
lines = r.out.splitlines()
c.check(r.rc == 0 and lines.count("  verify:           OK") == 3, "simageinfo: three verifications OK", r)
c.check("header check:       OK" in lines and "payload check:      OK" in lines, "simageinfo: checks OK", r)
expected_head = [
    "SIHR v1", "image size:         %d" % len(data), "image platform:     unknown", "image checksum:     sha256",
    "image header size:  256", "image name:         chain", "image timestamp:    Tue Nov 14 22:13:20 2023",
    "image version:      1.0.0", "image revision:     0 0x00000000", "data:               256/1000",
    "data flags:         0x0", "data load address:  0x60001000", "data entry address: 0x60001235",
    "priv data:          0/0/0x0", "key cert:           1280/1152", "  verify:           OK",
    "  cert type:        1", "  pk type:          2", "  cert size:        1152", "  security version: 16",
    "  data size:        1000", "  data flags:       0x0", "  data load:        0x60001000",
    "  data entry:       0x60001235", "priv data cert:     0/0", "debug primary cert: 2432/1152",
    "  verify:           OK", "  cert type:        2", "  pk type:          0", "  cert size:        1152",
    "  debug mask:       0xff00", "debug devel cert:   3584/1152", "  verify:           OK",
    "  cert type:        3", "  pk type:          1", "  cert size:        1152", "  debug mask:       0x7",
    "  soc id:           0a0b0c" + "0" * 58, "header check:       OK", "payload check:      OK",
]
c.check(lines == expected_head, "simageinfo listing", r)

# ssignall in one run, for an RSA root with each padding and an EC root.
for stem, root, flag in (("all_pss", "root_rsa", []), ("all_v15", "root_rsa", ["--pkcsv15"]),
                         ("all_ec", "root_ec", [])):
    r = run("ssignall", *flag, pri(root), pub(root), pri("debug_ec"), pub("debug_ec"), pri("devel_rsa"),
            pub("devel_rsa"), "3", "0x1", "0x2", "1234", path("unsigned.img"), path(stem + ".img"))
    c.check(r.rc == 0 and r.out == "", "ssignall " + stem, r)
    data = check_image(stem + ".img", stem)
    cs = su.certs(data)
    expected_pk = {"all_pss": (2, 0, 2), "all_v15": (1, 0, 1), "all_ec": (0, 0, 2)}[stem]
    c.check(tuple(su.cert_fields(cs[k])["pk_type"] for k in ("key", "debug", "devel")) == expected_pk,
            stem + ": pk types")
    openssl_check(cs["key"], root, stem + " key cert")
    openssl_check(cs["debug"], "debug_ec", stem + " debug cert")
    openssl_check(cs["devel"], "devel_rsa", stem + " devel cert")
    r = run("simageinfo", path(stem + ".img"))
    c.check(r.out.count("  verify:           OK") == 3 and "failed" not in r.out, stem + ": simageinfo OK", r)

# A key made by openssl signs too (PKCS#8 private key).
p = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384",
                    "-out", pri("ossl")], capture_output=True)
p2 = subprocess.run(["openssl", "pkey", "-in", pri("ossl"), "-pubout", "-out", pub("ossl")], capture_output=True)
if c.check(p.returncode == 0 and p2.returncode == 0, "openssl key", p):
    r = run("ssign", pri("ossl"), pub("ossl"), "1", path("unsigned.img"), path("ossl.img"))
    c.check(r.rc == 0, "ssign with an openssl key", r)
    openssl_check(su.certs(check_image("ossl.img", "openssl key"))["key"], "ossl", "openssl-key cert")

# Without --debug_pub the debug key hash is SHA-256 of nothing: no debug key matches.
r = run("ssign", pri("root_ec"), pub("root_ec"), "1", path("unsigned.img"), path("nodebug.img"))
c.check(r.rc == 0, "ssign without debug_pub", r)
cs = su.certs(check_image("nodebug.img", "no debug key"))
c.check(cs["key"][1080:1112] == hashlib.sha256(b"").digest(), "debug key hash of empty data")
r = run("ssigndebug", pri("debug_ec"), pub("debug_ec"), pub("devel_rsa"), "1", path("nodebug.img"),
        path("nodebug2.img"))
c.check(r.rc == 255 and r.out == "debug public key not match hash in key cert\n"
        and not os.path.exists(path("nodebug2.img")), "ssigndebug after ssign without debug_pub", r)

# Numbers: security version and masks in C notation.
for text, value in (("0x10", 16), ("010", 8), ("4294967295", 0xFFFFFFFF)):
    out = "ver_%s.img" % text
    r = run("ssign", pri("root_ec"), pub("root_ec"), text, path("unsigned.img"), path(out))
    c.check(r.rc == 0 and struct.unpack_from("<I", su.certs(read(out))["key"], 1112)[0] == value,
            "keycert_version %s -> %d" % (text, value), r)

# Soc ids: hex pairs from the end, an odd leading digit alone, zero-filled.
for text, expected in (("1234", "1234"), ("123", "0123"), ("", ""), ("0x1234", "1234"), ("0XaB", "ab"),
                       ("f" * 64, "f" * 64)):
    out = path("soc.img")
    r = run("ssigndevel", "-f", pri("devel_rsa"), pub("devel_rsa"), "1", text, path("kd.img"), out)
    soc = su.certs(read("soc.img"))["devel"][1048:1080] if r.rc == 0 else None
    c.check(soc == bytes.fromhex(expected) + bytes(32 - len(expected) // 2), "soc id %r" % text, r)


# Refusals: each leaves an existing output untouched (or absent).
SENTINEL = b"sentinel output"
refusals = [
    ("same text", ["ssign", "-f", pri("root_ec"), pub("root_ec"), "1", "@out", "@out"], True,
     "input file can't be overwritten"),
    ("output exists", ["ssign", pri("root_ec"), pub("root_ec"), "1", path("missing.img"), "@out"], True,
     "output file exists"),
    ("soc id too long", ["ssigndevel", "-f", pri("devel_rsa"), pub("devel_rsa"), "1", "ab" * 33,
                         path("missing.img"), "@out"], True, "soc id is too long"),
    ("ssignall soc id", ["ssignall", "-f", pri("root_ec"), pub("root_ec"), pri("debug_ec"), pub("debug_ec"),
                         pri("devel_rsa"), pub("devel_rsa"), "1", "1", "1", "1" * 65, path("missing.img"), "@out"],
     True, "soc id is too long"),
    # A soc id or a number that is not one would bind the cert to a wrong value.
    ("soc id with a separator", ["ssigndevel", "-f", pri("devel_rsa"), pub("devel_rsa"), "1", "12:34",
                                 path("kd.img"), "@out"], True, "invalid soc_id 12:34, hexadecimal digits expected"),
    ("ssignall soc id not hex", ["ssignall", "-f", pri("root_ec"), pub("root_ec"), pri("debug_ec"), pub("debug_ec"),
                                 pri("devel_rsa"), pub("devel_rsa"), "1", "1", "1", "0x12zz", path("unsigned.img"),
                                 "@out"], True, "invalid soc_id 0x12zz, hexadecimal digits expected"),
    ("keycert_version not a number", ["ssign", "-f", pri("root_ec"), pub("root_ec"), "abc", path("unsigned.img"),
                                      "@out"], True, "invalid keycert_version abc, a number expected"),
    ("debug_mask not a number", ["ssigndebug", "-f", pri("debug_ec"), pub("debug_ec"), pub("devel_rsa"), "0xfg",
                                 path("k.img"), "@out"], True, "invalid debug_mask 0xfg, a number expected"),
    ("devel_mask out of range", ["ssignall", "-f", pri("root_ec"), pub("root_ec"), pri("debug_ec"),
                                 pub("debug_ec"), pri("devel_rsa"), pub("devel_rsa"), "1", "1", "4294967296", "1",
                                 path("unsigned.img"), "@out"], True, "invalid devel_mask 4294967296, a 32-bit number expected"),
    ("missing input", ["ssign", "-f", pri("root_ec"), pub("root_ec"), "1", path("missing.img"), "@out"], True,
     "failed to open %s for read: no such file or directory" % path("missing.img")),
    ("already signed", ["ssign", "-f", pri("root_ec"), pub("root_ec"), "1", path("k.img"), "@out"], True,
     "image is already signed"),
    ("ssignall on signed", ["ssignall", pri("root_ec"), pub("root_ec"), pri("debug_ec"), pub("debug_ec"),
                            pri("devel_rsa"), pub("devel_rsa"), "1", "1", "1", "1", path("k.img"), "@out"], False,
     "image is already signed with key cert"),
    ("debug on unsigned", ["ssigndebug", pri("debug_ec"), pub("debug_ec"), pub("devel_rsa"), "1",
                           path("unsigned.img"), "@out"], False, "image is not signed with key cert"),
    ("debug present", ["ssigndebug", pri("debug_ec"), pub("debug_ec"), pub("devel_rsa"), "1", path("kd.img"),
                       "@out"], False, "image is already signed with debug cert"),
    ("devel on key only", ["ssigndevel", pri("devel_rsa"), pub("devel_rsa"), "1", "", path("k.img"), "@out"],
     False, "image is not signed with debug cert"),
    ("devel present", ["ssigndevel", pri("devel_rsa"), pub("devel_rsa"), "1", "", path("kdv.img"), "@out"],
     False, "image is already signed with develop cert"),
    ("wrong debug key", ["ssigndebug", pri("other_ec"), pub("other_ec"), pub("devel_rsa"), "1", path("k.img"),
                         "@out"], False, "debug public key not match hash in key cert"),
    ("wrong devel key", ["ssigndevel", pri("other_ec"), pub("other_ec"), "1", "", path("kd.img"), "@out"], False,
     "develop public key not match hash in debug cert"),
    ("private key of another pair", ["ssign", pri("other_ec"), pub("root_ec"), "1", path("unsigned.img"), "@out"],
     False, "failed at mbedtls_pk_check_pair -0x"),
    ("public key file as private", ["ssign", pub("root_ec"), pub("root_ec"), "1", path("unsigned.img"), "@out"],
     False, re.compile(r"%s is not a PEM private key: .+\nfailed at mbedtls_pk_parse_key -0x[0-9a-f]{4}, %s\n"
                       % ((re.escape(pub("root_ec")),) * 2))),
    ("the key file that fails is named", ["ssigndebug", pri("debug_ec"), pub("debug_ec"), pri("devel_rsa"), "1",
                                          path("k.img"), "@out"], False,
     re.compile(r"%s is not a PEM public key: .+\nfailed at mbedtls_pk_parse_public_key -0x[0-9a-f]{4}, %s\n"
                % ((re.escape(pri("devel_rsa")),) * 2))),
    ("ssignall stops at a bad devel key", ["ssignall", pri("root_ec"), pub("root_ec"), pri("debug_ec"),
                                           pub("debug_ec"), pri("other_ec"), pub("devel_rsa"), "1", "1", "1", "1",
                                           path("unsigned.img"), "@out"], False,
     "failed at mbedtls_pk_check_pair -0x"),
    ("not an simage", ["ssign", pri("root_ec"), pub("root_ec"), "1", pub("root_ec"), "@out"], False,
     re.compile(r"%s: offset 0: magic 0x2d2d2d2d, 0x52484953 \(SIHR\) expected\nsimage is too short\n"
                % re.escape(pub("root_ec")))),
]
for what, args, existing, message in refusals:
    out = path("refused.img")
    if existing:
        write("refused.img", SENTINEL)
    elif os.path.exists(out):
        os.remove(out)
    args = [out if a == "@out" else a for a in args]
    r = run(*args)
    # A pattern is the whole output; a text starts its one line.
    if hasattr(message, "fullmatch"):
        matches = message.fullmatch(r.out)
    else:
        matches = r.out.startswith(message) and r.out.count("\n") == 1
    c.check(r.rc == 255 and matches, "refused: " + what, r)
    if existing:
        c.check(read("refused.img") == SENTINEL, what + ": output untouched")
    else:
        c.check(not os.path.exists(out), what + ": nothing written")

# --resign replaces a certificate and drops those below it.
r = run("ssign", "--resign", pri("root_ec"), pub("root_ec"), "5", path("kdv.img"), path("resigned.img"))
cs = su.certs(check_image("resigned.img", "ssign --resign"))
c.check(r.rc == 0 and sorted(cs) == ["key"] and su.cert_fields(cs["key"])["pk_type"] == 0,
        "ssign --resign leaves a new key cert only", r)
r = run("ssigndebug", "-r", pri("debug_ec"), pub("debug_ec"), pub("other_ec"), "9", path("kdv.img"),
        path("redebug.img"))
cs = su.certs(check_image("redebug.img", "ssigndebug --resign"))
c.check(r.rc == 0 and sorted(cs) == ["debug", "key"] and cs["key"] == su.certs(read("kdv.img"))["key"]
        and cs["debug"][1048:1080] == su.key_hash(pub("other_ec")), "ssigndebug --resign keeps the key cert", r)
r = run("ssigndevel", "--resign", pri("devel_rsa"), pub("devel_rsa"), "1", "ff", path("kdv.img"),
        path("redevel.img"))
c.check(r.rc == 0 and su.certs(check_image("redevel.img", "ssigndevel --resign"))["devel"][1048] == 0xFF,
        "ssigndevel --resign", r)
r = run("ssign", "-r", pri("root_ec"), pub("root_ec"), "5", path("unsigned.img"), path("resign-none.img"))
c.check(r.rc == 0, "--resign on an unsigned image signs it", r)

# With --force, another text for the same file replaces it from a whole read.
shutil.copy(path("unsigned.img"), path("same.img"))
r = run("ssign", "-f", pri("root_ec"), pub("root_ec"), "1", "same.img", "./same.img", cwd=tmp)
data = check_image("same.img", "in place")
c.check(r.rc == 0 and data[256:1256] == PAYLOAD and "key" in su.certs(data), "a.img and ./a.img with --force", r)
r = run("simageinfo", path("same.img"))
c.check("  verify:           OK" in r.out, "the replaced image verifies", r)

# simageinfo on damaged images still exits 0, with the failures shown.
bad = bytearray(read("kdv.img"))
bad[300] ^= 1
write("bad-payload.img", bytes(bad))
r = run("simageinfo", path("bad-payload.img"))
c.check(r.rc == 0 and "data hash mismatch\n  verify:           failed\n" in r.out
        and "payload check:      failed" in r.out and "header check:       OK" in r.out, "tampered payload", r)
bad = bytearray(read("kdv.img"))
struct.pack_into("<I", bad, 176, 0x60002000)
write("bad-load.img", bytes(bad))
r = run("simageinfo", path("bad-load.img"))
c.check(r.rc == 0 and "data header mismatch\n  verify:           failed\n" in r.out
        and "header check:       failed" in r.out, "tampered load address", r)
bad = bytearray(read("kdv.img"))
bad[1280 + 600] ^= 1
write("bad-sig.img", bytes(bad))
r = run("simageinfo", path("bad-sig.img"))
c.check(r.rc == 0 and "failed at mbedtls_pk_verify -0x" in r.out and r.out.count("verify:           OK") == 2,
        "tampered signature byte", r)
# A short key certificate lists zero fields and a failed verification.
write("short-cert.img", su.build_image(b"x" * 64, key=b"\x01" * 64))
r = run("simageinfo", path("short-cert.img"))
c.check(r.rc == 0 and "key cert:           320/64\nkey cert is invalid\n  verify:           failed\n"
        "  cert type:        0\n" in r.out and "header check:       OK" in r.out, "short key cert", r)
r = run("simageinfo", "-d", "w", path("bad-sig.img"))
c.check(r.rc == 0 and r.out.startswith("failed at mbedtls_pk_verify") and "image size" not in r.out,
        "-d w keeps only the verification error", r)
r = run("simageinfo", path("missing.img"))
c.check(r.rc == 255 and r.out == "failed to open %s for read: "
                                 "no such file or directory\n" % path("missing.img"), "simageinfo missing file", r)

# sclearsign: each option, its refusals, and what it writes.
clear_cases = [
    (["--keycert"], "kdv.img", []),
    (["--keycert", "--develcert"], "kdv.img", []),
    (["--debugcert"], "kdv.img", ["key"]),
    (["--develcert"], "kdv.img", ["debug", "key"]),
    (["--debugcert"], "kd.img", ["key"]),
]
for opts, src, left in clear_cases:
    r = run("sclearsign", *opts, path(src), path("cleared.img"))
    data = check_image("cleared.img", "sclearsign %s" % opts)
    cs = su.certs(data)
    c.check(r.rc == 0 and sorted(cs) == left, "sclearsign %s on %s leaves %s" % (opts, src, left), r)
    c.check(len(data) == 256 + 1024 + 1152 * len(left), "sclearsign %s: size" % opts)
    for k in left:
        c.check(cs[k] == su.certs(read(src))[k], "sclearsign %s keeps %s as it was" % (opts, k))
clear_refusals = [
    (["--develcert"], "k.img", "image is not signed with devel cert"),
    (["--debugcert"], "k.img", "image is not signed with debug cert"),
    (["--keycert"], "unsigned.img", "image is not signed with key cert"),
    ([], "kdv.img", "one of keycert, debugcert and develcert should be specified"),
]
for opts, src, message in clear_refusals:
    if os.path.exists(path("cleared2.img")):
        os.remove(path("cleared2.img"))
    r = run("sclearsign", *opts, path(src), path("cleared2.img"))
    c.check(r.rc == 255 and r.out == message + "\n" and not os.path.exists(path("cleared2.img")),
            "sclearsign refuses %s on %s" % (opts, src), r)
r = run("sclearsign", "--keycert", path("kdv.img"), path("kdv.img"))
c.check(r.rc == 255 and r.out == "input file can't be overwritten: %s\n" % path("kdv.img") and su.certs(
    read("kdv.img")).keys() == {
    "key", "debug", "devel"}, "sclearsign same path", r)
write("cleared3.img", SENTINEL)
r = run("sclearsign", "--develcert", path("kdv.img"), path("cleared3.img"))
c.check(r.rc == 0 and not su.verify_file(read("cleared3.img")), "sclearsign overwrites an existing output", r)

c.finish()
