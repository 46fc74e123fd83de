"""skeygen and spubkeyhash against openssl and python's own key parser."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, run  # noqa: E402
import simage_util as su  # noqa: E402

c = Checker()
# Removed when the test ends, however it ends.
_tmp = tempfile.TemporaryDirectory()
tmp = _tmp.name


def path(name):
    return os.path.join(tmp, name)


def openssl(*args):
    return subprocess.run(["openssl"] + list(args), capture_output=True)


# "list" answers come before the positional count test.
CURVES = "secp192k1, secp192r1, secp224k1, secp224r1, secp256k1, secp256r1, secp384r1, secp521r1"
r = run("skeygen", "--bits", "list")
c.check(r.rc == 0 and r.out == "supported bits:\n  2048, 3072, 4096\n", "bits list", r)
r = run("skeygen", "--type", "list", "--curve", "list")
c.check(r.rc == 0 and r.out == "supported types:\n  ec, rsa\nsupported ec curves:\n  " + CURVES + "\n",
        "type list then curve list", r)
r = run("skeygen", "-d", "e", "--type", "list")
c.check(r.rc == 0 and r.out == "", "list answers are info level", r)

# Refusals: message, exit 255, no file written.
refusals = [
    (["--type", "RSA"], "invalid type"),
    (["--type", "dsa"], "invalid type"),
    (["--type", "rsa", "--bits", "1024"], "invalid bits 1024, 2048, 3072 or 4096 expected"),
    (["--type", "rsa", "--bits", "5120"], "invalid bits 5120, 2048, 3072 or 4096 expected"),
    (["--type", "rsa", "--bits", "0x800"], "invalid bits 0x800, 2048, 3072 or 4096 expected"),
    (["--type", "ec", "--curve", "SECP256R1"], "invalid ec curve"),
    (["--type", "ec", "--curve", "brainpoolP256r1"], "invalid ec curve"),
]
for extra, message in refusals:
    pri, pub = path("refused.pri"), path("refused.pub")
    r = run("skeygen", *extra, pri, pub)
    c.check(r.rc == 255 and r.out == message + "\n", "skeygen %s -> %s" % (extra, message), r)
    c.check(not os.path.exists(pri) and not os.path.exists(pub), "no key written for %s" % extra)
# Neither half of a key pair is ever lost: no key is generated when both
# files are one file (in any spelling) or when either key file exists
# (whatever it holds). Every file stays as it was.
os.makedirs(path("keys"))
os.symlink(path("keys"), path("keylink"))
OLD = b"old key, made once\n"
PRIVATE = b"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n"
key_file_refusals = [
    ("same text", "k/same.pem", "k/same.pem", {}, "private and public key files are the same file, @pri"),
    ("same file through a symlinked folder", "keys/pair.pem", "keylink/pair.pem", {},
     "private and public key files are the same file, @pri"),
    ("same file through ..", "keys/pair.pem", "keys/../keys/pair.pem", {},
     "private and public key files are the same file, @pri"),
    ("existing private key file", "keys/root.pri", "keys/root.pub", {"keys/root.pri": OLD},
     "private key file @pri exists, remove it first"),
    ("public path holds a private key", "keys/new.pri", "keys/root2.pri", {"keys/root2.pri": PRIVATE},
     "public key file @pub exists, remove it first"),
    ("existing public key file", "keys/fresh.pri", "keys/old.pub", {"keys/old.pub": b"stale public key\n"},
     "public key file @pub exists, remove it first"),
]
for what, pri_name, pub_name, existing, message in key_file_refusals:
    for kind in (["--type", "ec", "--curve", "secp256r1"], ["--type", "rsa", "--bits", "2048"]):
        for name, data in existing.items():
            with open(path(name), "wb") as fh:
                fh.write(data)
        pri, pub = path(pri_name), path(pub_name)
        r = run("skeygen", *kind, pri, pub)
        expected = message.replace("@pri", pri).replace("@pub", pub)
        c.check(r.rc == 255 and r.out == expected + "\n", "skeygen %s %s refused" % (kind[1], what), r)
        for name in (pri_name, pub_name):
            if name in existing:
                continue
            c.check(not os.path.exists(path(name)), "%s %s: %s not written" % (kind[1], what, name))
        for name, data in existing.items():
            with open(path(name), "rb") as fh:
                c.check(fh.read() == data, "%s %s: %s kept" % (kind[1], what, name))

r = run("skeygen", path("x.pri"), path("x.pub"))
c.check(r.rc == 255 and r.out.startswith("missing option --type\nUsage:"), "no --type is named before the help", r)
r = run("skeygen", "--type", "ec", "--curve", "secp256r1", path("missing-dir/x.pri"), path("x.pub"))
c.check(r.rc == 255 and r.out.endswith("failed to generate ec key pair\n")
        and "failed to open " in r.out, "unwritable key file", r)

# Generated keys: openssl reads the private key and derives our public key;
# the private file is for its owner only.
generated = [
    ("rsa2048", ["--type", "rsa", "--bits", "2048"], None),
    ("ec_default", ["--type", "ec", "--bits", "1024"], "secp521r1"),
    ("ec_k1", ["--type", "ec", "--curve", "secp256k1"], "secp256k1"),
    ("ec_r1", ["--type", "ec", "--curve", "secp384r1"], "secp384r1"),
]
for stem, extra, curve in generated:
    pri, pub = path(stem + ".pri"), path(stem + ".pub")
    r = run("skeygen", *extra, pri, pub)
    if not c.check(r.rc == 0 and r.out == "", "skeygen " + stem, r):
        continue
    p = openssl("pkey", "-in", pri, "-pubout")
    with open(pub, "rb") as fh:
        c.check(p.returncode == 0 and p.stdout == fh.read(), stem + ": openssl public key equals ours", p)
    c.check(os.stat(pri).st_mode & 0o777 == 0o600, stem + ": private key is 0600")
    text = openssl("pkey", "-in", pri, "-noout", "-text").stdout.decode()
    if curve:
        c.check("ASN1 OID: " + curve in text, stem + ": curve " + curve, text)
    else:
        c.check("Private-Key: (2048 bit" in text and "publicExponent: 65537" in text, stem + ": rsa 2048 e 65537",
                text)
    r = run("spubkeyhash", pub)
    c.check(r.rc == 0 and r.out == "public key hash: %s\n" % su.key_hash(pub).hex(), stem + ": spubkeyhash", r)

# Keys made by openssl: our hash equals the one built from python's parse.
openssl_keys = [
    ("ossl_rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"], 520),
    ("ossl_p256", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], 164),
    ("ossl_k1", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"], 164),
    ("ossl_p521", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"], 164),
]
for stem, extra, raw_size in openssl_keys:
    pri, pub = path(stem + ".pri"), path(stem + ".pub")
    p = openssl("genpkey", *extra, "-out", pri)
    p2 = openssl("pkey", "-in", pri, "-pubout", "-out", pub)
    if not c.check(p.returncode == 0 and p2.returncode == 0, stem + ": openssl genpkey", p):
        continue
    raw = su.raw_public_key(pub)
    c.check(len(raw) == raw_size, stem + ": raw size")
    r = run("spubkeyhash", pub)
    c.check(r.rc == 0 and r.out == "public key hash: %s\n" % su.key_hash(pub).hex(), stem + ": spubkeyhash", r)

# The RSA raw form: length 256, exponent 00 01 00 01, modulus, 256 zero bytes.
raw = su.raw_public_key(path("rsa2048.pub"))
c.check(raw[:8] == bytes.fromhex("0001000000010001") and raw[264:] == bytes(256), "rsa raw form layout")

# spubkeyhash failures and levels.
r = run("spubkeyhash", path("rsa2048.pri"))
# Which file is no public key first (the library's words for why follow),
# then the library's code with the file.
c.check(r.rc == 255 and r.out.startswith(path("rsa2048.pri") + " is not a PEM public key: ") and
        "\nfailed at mbedtls_pk_parse_public_key -0x" in r.out and r.out.endswith(", %s\n" % path("rsa2048.pri")) and
        r.out.count("\n") == 2, "a private key is not a public key", r)
r = run("spubkeyhash", path("nothing.pub"))
c.check(r.rc == 255 and r.out == "failed to open %s for read: "
                                 "no such file or directory\n" % path("nothing.pub"), "missing key file", r)
r = run("spubkeyhash", "-d", "w", path("ec_k1.pub"))
c.check(r.rc == 0 and r.out == "", "-d w prints no hash and succeeds", r)

c.finish()
