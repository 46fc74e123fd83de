// FOTA packs of both formats as fotainfo prints them and as the builders
// verify them, replaying every bundle onto the old image. The input is a
// mode byte, then the old lod, the new lod and the pack, split by
// "\n--8<--\n" lines. Mode bit 0 fixes the format 2 size and CRC fields,
// bits 4-6 give the flash block size (0x100 << n).
#include "FuzzSupport.h"

#include "Crc32.h"
#include "FotaCommands.h"
#include "FotaPack.h"
#include "FotaPackV1.h"

#include <QtEndian>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    const quint32 blockSize = 0x100u << ((mode >> 4) & 7);
    QList<QByteArray> parts = fuzz::splitParts(in.rest());
    while (parts.size() < 3)
        parts.append(QByteArray());
    QByteArray pack = parts[2];
    const bool format1 = pack.startsWith("QVMOTA01");
    if ((mode & 1) && !format1 && pack.size() >= 16) {
        qToLittleEndian<quint32>(quint32(pack.size()), pack.data() + 8);
        qToLittleEndian<quint32>(crc32Variant(pack.mid(16)), pack.data() + 12);
    }
    const QString oldLod = fuzz::writeScratch("old.lod", parts[0]);
    const QString newLod = fuzz::writeScratch("new.lod", parts[1]);
    printFotaPackInfo(fuzz::logger(), fuzz::writeScratch("pack.bin", pack));

    if (format1) {
        FotaPackBuilderV1 builder(fuzz::logger());
        if (builder.setLodPair(oldLod, newLod, blockSize))
            builder.verify(pack);
    } else {
        FotaPackBuilder builder(fuzz::logger(), false, QString(), QString());
        if (builder.addLodPatch(oldLod, newLod, blockSize, 2))
            builder.verify(pack);
    }
    return 0;
}
