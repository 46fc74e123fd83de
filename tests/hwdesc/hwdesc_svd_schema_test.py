"""SVD files from hwsvdgen validate against the CMSIS-SVD schema (xmllint).

The schema is not part of the project: it is read from
../shared/schemas/CMSIS-SVD.xsd beside the source tree when that exists,
else from the file named by KORVEX_SVD_SCHEMA. With neither, the test
reports itself skipped (exit 77, ctest's skip)."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import Checker, run, skip_without_svd_schema  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

schema = skip_without_svd_schema()

c = Checker()
work = tempfile.mkdtemp(prefix="hwdesc_svd_")
if not c.check(os.path.isfile(schema), "schema file %s exists" % schema):
    c.finish()


def xmllint(path):
    p = subprocess.run(["xmllint", "--noout", "--schema", schema, path], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


cases = (
    ("chip", [os.path.join(FIXTURES, "chip.xml")]),
    ("chip with tweak", ["--tweak", os.path.join(FIXTURES, "chip_tweak.json"), os.path.join(FIXTURES, "chip.xml")]),
    ("nested clusters", [os.path.join(FIXTURES, "shapes.xml")]),
)
for n, (what, args) in enumerate(cases):
    svd = os.path.join(work, "%d.svd" % n)
    r = run("hwsvdgen", *args, svd)
    if c.check(r.rc == 0, "hwsvdgen: %s" % what, r):
        rc, text = xmllint(svd)
        c.check(rc == 0, "%s: SVD validates" % what, text)

# The check can fail: an element the schema does not know is refused.
good = os.path.join(work, "0.svd")
if os.path.exists(good):
    with open(good, encoding="utf-8") as f:
        text = f.read()
    bad = os.path.join(work, "bad.svd")
    with open(bad, "w", encoding="utf-8") as f:
        f.write(text.replace("<peripherals>", "<peripherals>\n    <bogus/>", 1))
    rc, text = xmllint(bad)
    c.check(rc != 0, "an unknown element fails the schema", text)

shutil.rmtree(work)
c.finish()
