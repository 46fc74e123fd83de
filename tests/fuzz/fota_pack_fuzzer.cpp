// FOTA packs of both formats on their own: fotainfo's listing and the
// builders' verification, which replays the pack onto an old flash image.
// What they accept must hold up: a format 2 pack fotainfo lists has the
// size, CRC and headers the layout reader (FotaApply.h) finds, and a pack
// the verification passes replays, by that reader's applier, to the new
// image.
//
// Input: a steering byte (bits 0-2 the flash block size 0x100 << n), the
// flash base (u32), the old image and the new one (each a u32 length and the
// bytes), then the pack to its end, so that an input cut short is a pack cut
// short. In a libFuzzer build the mutator below works mostly on the pack: it
// cuts its tail, sets its words to sizes near the pack's, and fixes its size
// and CRC after most changes so that they reach past that check.
#include "FuzzSupport.h"

#include "Crc32.h"
#include "FotaApply.h"
#include "FotaCommands.h"
#include "FotaPack.h"
#include "FotaPackV1.h"

#include <QtEndian>

#include <cstring>
#include <random>

namespace {

struct Input {
    quint32 blockSize = 0;
    quint32 base = 0;
    QByteArray oldData;
    QByteArray newData;
    // Where the pack starts.
    size_t packAt = 0;
};

Input split(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    Input out;
    out.blockSize = 0x100u << (in.byte() & 7);
    out.base = in.u32();
    out.oldData = in.take(in.u32());
    out.newData = in.take(in.u32());
    out.packAt = size - in.remaining();
    return out;
}

void checkFormat2(const QByteArray& pack, const Input& in)
{
    // The listing and the layout agree on which packs are whole.
    fuzz::fota::Pack p;
    QString why;
    const bool listed = printFotaPackInfo(fuzz::logger(), fuzz::writeScratch("pack.bin", pack));
    if (listed != fuzz::fota::readPack(pack, p, &why)) {
        fprintf(stderr, "fotainfo %s a pack the layout %s (%s)\n", listed ? "lists" : "refuses",
                listed ? "refuses" : "takes", qPrintable(why));
        __builtin_trap();
    }

    FotaPackBuilder builder(fuzz::logger(), true, QString(), QString());
    builder.addFlashPatch(in.oldData, in.newData, kLodFlashName, in.base, in.blockSize, 0);
    if (!builder.verify(pack))
        return;
    // Verified: one flash bulk of this region that replays to the new image.
    if (!listed || p.bulks.size() != 1 || p.bulks[0].type != FotaPatchItem::FlashRegion
        || p.bulks[0].words.value(1) != in.base)
        __builtin_trap();
    QByteArray out;
    if (!fuzz::fota::applyBundles(pack, p.bulks[0], in.base, in.blockSize, in.oldData, quint32(in.newData.size()),
                                  false, out, &why)
        || out != in.newData) {
        fprintf(stderr, "a verified pack does not replay: %s\n", qPrintable(why));
        __builtin_trap();
    }
}

void checkFormat1(const QByteArray& pack, const Input& in)
{
    printFotaPackInfo(fuzz::logger(), fuzz::writeScratch("pack.bin", pack));
    FotaPackBuilderV1 builder(fuzz::logger());
    builder.item.base = in.base;
    builder.item.blockSize = in.blockSize;
    builder.item.oldData = in.oldData;
    builder.item.newData = in.newData;
    if (!builder.verify(pack))
        return;
    // Its one stream after the 28-byte head, as a bulk of one bundle.
    fuzz::fota::Bulk bulk;
    bulk.bundles.append({qFromLittleEndian<quint32>(pack.constData() + 24), 28});
    QByteArray out;
    QString why;
    if (!fuzz::fota::applyBundles(pack, bulk, in.base, in.blockSize, in.oldData, quint32(in.newData.size()), false,
                                  out, &why)
        || out != in.newData) {
        fprintf(stderr, "a verified pack does not replay: %s\n", qPrintable(why));
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Input in = split(data, size);
    // Exactly the pack's bytes, so that a read past its end is seen.
    const QByteArray pack(reinterpret_cast<const char*>(data + in.packAt), int(size - in.packAt));
    if (pack.startsWith("QVMOTA01"))
        checkFormat1(pack, in);
    else
        checkFormat2(pack, in);
    return 0;
}

#ifdef KORVEX_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

void putU32(uint8_t* at, quint32 value)
{
    qToLittleEndian<quint32>(value, at);
}

// The size and CRC of a format 2 pack, the body CRC of a format 1 one.
void fixPack(uint8_t* pack, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(pack), int(size));
    if (size >= 16 && bytes.startsWith("QVMOTA02")) {
        putU32(pack + 8, quint32(size));
        putU32(pack + 12, crc32Variant(bytes.mid(16)));
    } else if (size >= 28 && bytes.startsWith("QVMOTA01")) {
        const quint32 compSize = qFromLittleEndian<quint32>(pack + 24);
        if (quint64(compSize) + 28 <= size)
            putU32(pack + 20, crc32Variant(bytes.mid(28, int(compSize))));
    }
}

// A value near the sizes and offsets a word of the pack may hold.
quint32 nearValue(std::minstd_rand& rng, quint32 now, size_t packSize)
{
    const quint32 small = 1 + rng() % 64;
    switch (rng() % 8) {
    case 0: return 0;
    case 1: return 0xFFFFFFFFu - rng() % 4;
    case 2: return quint32(packSize) + small;
    case 3: return quint32(packSize) - small;
    case 4: return now + small;
    case 5: return now - small;
    case 6: return now * 2;
    default: return 1u << (rng() % 32);
    }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand rng(seed);
    const size_t packAt = split(data, size).packAt;
    // Now and then the whole input, the images and the steering too.
    if (rng() % 8 == 0 || packAt >= size)
        return LLVMFuzzerMutate(data, size, maxSize);
    uint8_t* pack = data + packAt;
    size_t packSize = size - packAt;
    switch (rng() % 8) {
    case 0: // cut short
        packSize -= std::min<size_t>(packSize, 1 + rng() % 64);
        break;
    case 1:
    case 2: { // a word of the head or the bulk headers
        const size_t words = std::min<size_t>(packSize, 512) / 4;
        if (words > 2) {
            uint8_t* at = pack + 4 * (2 + rng() % (words - 2));
            putU32(at, nearValue(rng, qFromLittleEndian<quint32>(at), packSize));
        }
        break;
    }
    default:
        packSize = LLVMFuzzerMutate(pack, packSize, maxSize - packAt);
        break;
    }
    // Mostly the checks made to agree, else left as they are so that the
    // checks themselves are fuzzed.
    if (rng() % 8 != 0)
        fixPack(pack, packSize);
    return packAt + packSize;
}
#endif
