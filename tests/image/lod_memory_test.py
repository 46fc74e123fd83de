"""What a lod costs in memory: the peak resident size of lod2bin and lodmerge
above that of a one-word lod stays within 4 times the larger of the text and
the image, however many packets the text holds (300,000 here, one word each,
following each other; and 20,000 of ten words in descending order, which are
read with a map entry each). Not run in the sanitizer build, whose allocator
keeps freed memory and adds its own."""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402

PACKETS = 300000
BASE = 0x100000


def lod(path, packets, words, descending=False):
    """A lod of `packets` packets of `words` words each, one after the other
    in memory, in the text in ascending order or not."""
    total = 0
    with open(path, "w") as f:
        f.write("#$NAME=memory\n")
        for p in reversed(range(packets)) if descending else range(packets):
            f.write("@%08x\n" % (BASE + 4 * words * p))
            for w in range(words):
                value = (p * words + w) * 0x9E3779B1 & 0xFFFFFFFF
                total += value
                f.write("%08x\n" % value)
        f.write("#checksum=%08x\n" % (total & 0xFFFFFFFF))
    return os.path.getsize(path)


c = korvex_test.Checker()
with tempfile.TemporaryDirectory(prefix="korvex-lodmem-") as d:
    small, many, whole, down = (os.path.join(d, name) for name in ("small.lod", "many.lod", "whole.lod", "down.lod"))
    lod(small, 1, 1)
    text = lod(many, PACKETS, 1)
    lod(whole, 1, PACKETS * 19 // 9)
    image = 4 * PACKETS
    down_text = lod(down, 20000, 10, descending=True)
    out = os.path.join(d, "out")
    r, baseline = korvex_test.run_measured("lod2bin", small, out)
    c.check(r.rc == 0, "lod2bin of one word", r)
    cases = [
        ("lod2bin, %d packets" % PACKETS, ["lod2bin", many, out], text, image),
        ("lod2bin, one packet of the same text", ["lod2bin", whole, out], text, 4 * (PACKETS * 19 // 9)),
        ("lodmerge, %d packets" % PACKETS, ["lodmerge", out, many], text, image),
        ("lod2bin, 20000 packets in descending order", ["lod2bin", down, out], down_text, 800000),
    ]
    for what, args, size, image_size in cases:
        r, peak = korvex_test.run_measured(*args)
        c.check(r.rc == 0 and r.out == "", what, r)
        bound = 4 * max(size, image_size)
        print("%s: %d KiB above a one-word lod's %d KiB, bound %d KiB"
              % (what, (peak - baseline) // 1024, baseline // 1024, bound // 1024))
        c.check(peak - baseline <= bound, "%s: %d bytes above a one-word lod, more than %d"
                % (what, peak - baseline, bound))
    r, _ = korvex_test.run_measured("lod2bin", many, out)
    with open(out, "rb") as f:
        back = f.read()
    c.check(len(back) == image and back[4:8] == (0x9E3779B1).to_bytes(4, "little"), "lod2bin's image")
c.finish()
