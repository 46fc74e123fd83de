// The block differ and the pack writer: an old image and a new one made
// from it by edits, a format 2 pack built from them as fotacreate2 builds
// it, and the pack replayed by an applier of the target's own (FotaApply.h),
// which must give the new image, as the builder's own check must pass.
//
// Input: a steering byte (bits 0-1 the block size 0x400 << n, bit 2 equal
// images dropped as fotacreate2 drops them without --force, bits 3-4 the
// blocks per bundle: all, 2, 4 or 8, bits 5-6 the bulks: a flash region, a
// plain file, a blocked file, or a flash region and a plain file; few
// bundles, as each costs the coder's set-up), the old image's size
// (u16, times 4) and its first bytes (a u16 count of them, the rest a
// pseudo-random fill), then edits of 7 bytes each (an operation and three
// u16 operands) that copy from the old image, move, put in or overwrite
// with bytes of the input, cut, and put in runs of one byte.
#include "FuzzSupport.h"

#include "FotaApply.h"
#include "FotaPack.h"

namespace {

constexpr int kMaxImage = 8 * 1024;

QByteArray oldImage(fuzz::Steering& in)
{
    const int size = int(in.u16()) * 4 % kMaxImage;
    QByteArray out = in.take(std::min<size_t>(in.u16(), size_t(size)));
    quint32 x = 0x9E3779B9u ^ quint32(size);
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.append(char(x >> 24));
    }
    return out;
}

QByteArray edited(const QByteArray& old, fuzz::Steering& in)
{
    QByteArray now = old;
    while (in.remaining() >= 7) {
        const quint8 op = in.byte();
        const int a = in.u16();
        const int b = in.u16();
        const int c = in.u16();
        const int at = a % (now.size() + 1);
        switch (op % 7) {
        case 0: // a copy of old bytes
            if (!old.isEmpty())
                now.insert(at, old.mid(b % old.size(), c % 4096));
            break;
        case 1: { // a move
            const QByteArray cut = now.mid(at, c % 8192);
            now.remove(at, cut.size());
            now.insert(b % (now.size() + 1), cut);
            break;
        }
        case 2: // fresh bytes put in
            now.insert(at, in.take(size_t(c % 256)));
            break;
        case 3: { // fresh bytes over old ones
            const QByteArray fresh = in.take(size_t(c % 64));
            now.replace(at, fresh.size(), fresh);
            break;
        }
        case 4: // a cut
            now.remove(at, c % 4096);
            break;
        case 5: // a run of one byte (erased flash, zeroed data)
            now.insert(at, QByteArray(c % 4096, char(b)));
            break;
        default: // the image cut short or grown at its end
            now.resize(std::min(c % (now.size() + 4097), kMaxImage));
            break;
        }
        if (now.size() > kMaxImage)
            now.truncate(kMaxImage);
    }
    return now;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 steer = in.byte();
    const quint32 blockSize = 0x400u << (steer & 3);
    const bool force = !(steer & 4);
    const quint32 bundleBlocks = (1u << ((steer >> 3) & 3)) & ~1u;
    const int bulks = (steer >> 5) & 3;
    const QByteArray oldData = oldImage(in);
    const QByteArray newData = edited(oldData, in);
    constexpr quint32 base = 0x80010000;

    // Forced, equal images still make a bulk, which must replay too.
    FotaPackBuilder builder(fuzz::logger(), force, "old-1", "new-22");
    if (bulks == 0 || bulks == 3)
        builder.addFlashPatch(oldData, newData, kLodFlashName, base, blockSize, bundleBlocks);
    if (bulks == 1 || bulks == 3)
        builder.addPlainFilePatch(oldData, newData, "/fs", "plain.bin", uint(newData.size()));
    if (bulks == 2)
        builder.addBlockedFilePatch(oldData.left(100), oldData, newData, "/fs", "blocked.bin", blockSize);
    const QByteArray pack = builder.build();
    if (!builder.verify(pack))
        __builtin_trap();

    // The pack as the layout reads it: the head's words agree with the
    // bulks, and every bulk gives the new contents.
    fuzz::fota::Pack p;
    QString why;
    if (!fuzz::fota::readPack(pack, p, &why) || p.bulkCount != quint32(builder.items.size())
        || p.headerSize != quint32(p.headersEnd))
        __builtin_trap();
    quint32 blocks = 0;
    for (int i = 0; i < p.bulks.size(); ++i) {
        const fuzz::fota::Bulk& bulk = p.bulks[i];
        const FotaPatchItem& item = builder.items[i];
        if (bulk.type != item.kind)
            __builtin_trap();
        const bool flash = bulk.type == FotaPatchItem::FlashRegion;
        QByteArray out;
        quint32 applied = 0;
        if (!fuzz::fota::applyBundles(pack, bulk, flash ? base : 0, item.blockSize, oldData,
                                      quint32(newData.size()), true, out, &why, &applied)) {
            fprintf(stderr, "bulk %d does not replay: %s\n", i, qPrintable(why));
            __builtin_trap();
        }
        if (out != newData) {
            fprintf(stderr, "bulk %d replays to other bytes\n", i);
            __builtin_trap();
        }
        blocks += applied;
    }
    // The head counts every block the bundles hold.
    if (p.blockCount != blocks)
        __builtin_trap();
    return 0;
}
