// FOTA packs of both formats as fotainfo prints them and as the builders
// verify them, replaying every bundle onto the old contents. The input is a
// mode byte, then files split by "\n--8<--\n" lines: the old lod, the new
// lod and the pack; or, with mode bit 1, the old pac, the new pac, the pac
// diff configuration and the pack, whose bulks of every kind (flash, blocked
// and plain files, removals, insertions) are checked against what the
// configuration takes from the packages (an empty old pac: a pack without
// reference). Mode bit 0 fixes the format 2 size and CRC fields, bit 2 the
// packages' sizes and CRCs, bits 4-6 give the lod flash block size
// (0x100 << n).
#include "FuzzSupport.h"

#include "Crc32.h"
#include "FotaCommands.h"
#include "FotaPack.h"
#include "FotaPackV1.h"
#include "PacChecks.h"

#include <QtEndian>

namespace {

enum Mode : quint8 { FixPack = 1, FromPac = 2, FixPac = 4 };

QByteArray part(const QList<QByteArray>& parts, int i)
{
    return i < parts.size() ? parts[i] : QByteArray();
}

void fixPack(QByteArray& pack)
{
    if (pack.startsWith("QVMOTA01") || pack.size() < 16)
        return;
    qToLittleEndian<quint32>(quint32(pack.size()), pack.data() + 8);
    qToLittleEndian<quint32>(crc32Variant(pack.mid(16)), pack.data() + 12);
}

void fromLods(const QList<QByteArray>& parts, quint8 mode)
{
    const quint32 blockSize = 0x100u << ((mode >> 4) & 7);
    QByteArray pack = part(parts, 2);
    if (mode & FixPack)
        fixPack(pack);
    const QString oldLod = fuzz::writeScratch("old.lod", part(parts, 0));
    const QString newLod = fuzz::writeScratch("new.lod", part(parts, 1));
    printFotaPackInfo(fuzz::logger(), fuzz::writeScratch("pack.bin", pack));
    if (pack.startsWith("QVMOTA01")) {
        FotaPackBuilderV1 builder(fuzz::logger());
        if (builder.setLodPair(oldLod, newLod, blockSize))
            builder.verify(pack);
    } else {
        FotaPackBuilder builder(fuzz::logger(), false, QString(), QString());
        if (builder.addLodPatch(oldLod, newLod, blockSize, 2))
            builder.verify(pack);
    }
}

void fromPacs(const QList<QByteArray>& parts, quint8 mode)
{
    QByteArray oldPac = part(parts, 0);
    QByteArray newPac = part(parts, 1);
    QByteArray pack = part(parts, 3);
    if (mode & FixPac) {
        fuzz::fixPacChecks(oldPac);
        fuzz::fixPacChecks(newPac);
    }
    if (mode & FixPack)
        fixPack(pack);
    const QString newPath = fuzz::writeScratch("new.pac", newPac);
    const QString config = fuzz::writeScratch("diff.xml", part(parts, 2));
    printFotaPackInfo(fuzz::logger(), fuzz::writeScratch("pack.bin", pack));
    FotaPackBuilder builder(fuzz::logger(), false, QString(), QString());
    const bool configured = oldPac.isEmpty()
                                ? builder.addSinglePacPatch(newPath, config)
                                : builder.addPacPatch(fuzz::writeScratch("old.pac", oldPac), newPath, config);
    if (configured)
        builder.verify(pack);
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
    const quint8 mode = in.byte();
    const QList<QByteArray> parts = fuzz::splitParts(in.rest());
    if (mode & FromPac)
        fromPacs(parts, mode);
    else
        fromLods(parts, mode);
    return 0;
}
