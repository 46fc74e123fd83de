// lod text images: the model's load, merge, boot patch and save, lod2bin,
// and lodmerge of the input with itself cut in two at a "\n--8<--\n" line.
#include "FuzzSupport.h"

#include "LodConvert.h"
#include "LodFile.h"

namespace {

bool hasOverlap(const LodFile& lod)
{
    quint64 end = 0;
    for (auto it = lod.packets.constBegin(); it != lod.packets.constEnd(); ++it) {
        if (it.key() < end)
            return true;
        end = quint64(it.key()) + quint64(it.value().size());
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("in.lod", reinterpret_cast<const char*>(data), qint64(size));
    LodFile lod(fuzz::logger());
    if (!lod.load(path))
        return 0;
    lod.mergePackets();
    lod.patchBootSector();
    // What save() writes loads back into the same words. (Parameter values
    // are compared apart: a value the file cut at a zero byte may end in a
    // blank, which the reader trims.) Only where no two packets overlap: a
    // file may hold overlapping runs, which are kept as they are and written
    // in address order, flash windows in chunks, so reading them back can
    // group the same bytes into other packets.
    quint32 checksum = 0;
    const QByteArray text = lod.text(size % 2 == 0, &checksum);
    LodFile again(fuzz::logger());
    if (!again.load(fuzz::writeScratch("again.lod", text)))
        __builtin_trap();
    again.mergePackets();
    if (again.params.keys() != lod.params.keys())
        __builtin_trap();
    if (!hasOverlap(lod)) {
        LodFile words = lod;
        words.params.clear();
        again.params.clear();
        if (again.text(size % 2 == 0) != words.text(size % 2 == 0))
            __builtin_trap();
    }
    lodToBin(fuzz::logger(), path, fuzz::scratchPath("out.bin"));

    const QList<QByteArray> parts = fuzz::splitParts(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    LodMergeOptions merge;
    merge.output = fuzz::scratchPath("merged.lod");
    merge.inputs.append(fuzz::writeScratch("a.lod", parts.first()));
    merge.inputs.append(fuzz::writeScratch("b.lod", parts.last()));
    merge.align = size % 3 == 0 ? 0 : 0x100;
    merge.upperCase = size % 5 == 0;
    if (mergeLodFiles(fuzz::logger(), merge)) {
        // What lodmerge writes, the reader loads.
        LodFile merged(fuzz::logger());
        if (!merged.load(merge.output))
            __builtin_trap();
    }
    return 0;
}
