// lod text images: the model's load, merge, boot patch and save, lod2bin,
// and lodmerge of the input with itself cut in two at a "\n--8<--\n" line.
#include "FuzzSupport.h"

#include "LodConvert.h"
#include "LodFile.h"

#include <unordered_map>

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

// The memory the packets describe, written in address order as a flasher
// writes them: where two overlap, the later one holds.
std::unordered_map<quint32, uchar> memoryOf(const LodFile& lod)
{
    std::unordered_map<quint32, uchar> memory;
    for (auto it = lod.packets.constBegin(); it != lod.packets.constEnd(); ++it) {
        for (int i = 0; i < it.value().size(); ++i)
            memory[it.key() + quint32(i)] = uchar(it.value().at(i));
    }
    return memory;
}

// Whether `back` holds every byte of `lod` at its address, and beyond them
// only erased flash (the writer pads flash windows to 4 KiB).
bool sameMemory(const LodFile& lod, const LodFile& back)
{
    const std::unordered_map<quint32, uchar> want = memoryOf(lod);
    const std::unordered_map<quint32, uchar> got = memoryOf(back);
    for (const auto& byte : got) {
        const auto it = want.find(byte.first);
        if (it == want.end() ? byte.second != 0xFF : it->second != byte.second)
            return false;
    }
    for (const auto& byte : want) {
        if (!got.count(byte.first))
            return false;
    }
    return true;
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
    // What save() writes loads back into the same memory, written in
    // address order: the same bytes at the same addresses, however the
    // writer cuts them into lines (a flash window goes out in chunks, the
    // last padded to 4 KiB, so a packet can come back longer and then be
    // written as one 64 KiB chunk, and padding may lie under a later packet).
    // Parameter values are compared apart: a value the file cut at a zero
    // byte may end in a blank, which the reader trims. Only where no two
    // packets overlap: chunks of a flash window would land between
    // overlapping runs and change which one is written last.
    quint32 checksum = 0;
    const QByteArray text = lod.text(size % 2 == 0, &checksum);
    LodFile again(fuzz::logger());
    if (!again.load(fuzz::writeScratch("again.lod", text)))
        __builtin_trap();
    again.mergePackets();
    if (again.params.keys() != lod.params.keys())
        __builtin_trap();
    if (!hasOverlap(lod) && !sameMemory(lod, again))
        __builtin_trap();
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
