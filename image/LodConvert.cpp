#include "LodConvert.h"

#include "FileIo.h"
#include "LodFile.h"

#include <algorithm>

namespace {

// Largest fill packet lodmerge makes: an absurd alignment is refused like
// any other packet the image cannot take.
constexpr quint64 kMaxFill = 0x10000000;

} // namespace

bool binToLod(const Logger& logger, const QString& binPath, const QString& lodPath, quint32 base, bool upperCase)
{
    if (base % 4 != 0) {
        logger.error("invalid base address, must be 4 bytes aligned");
        return false;
    }
    // No more is read than fits between the base and 0xFFFFFFFF.
    const qint64 room = qint64(LodFile::kAddressSpace - base);
    const qint64 bound = std::min(kMaxInputFileSize, room);
    QByteArray data;
    const ReadResult read = readWholeFile(binPath, data, bound);
    if (read == ReadResult::TooLarge && bound == room) {
        logger.error("lod packet runs past 0xffffffff");
        return false;
    }
    if (read != ReadResult::Ok) {
        logger.error("failed to open file for read");
        return false;
    }
    if (data.size() % 4 != 0) {
        const int pad = 4 - data.size() % 4;
        data.append(QByteArray(pad, char(0xFF)));
        logger.warning("padding binary %d bytes, for word align", pad);
    }
    LodFile lod(logger);
    if (!lod.addPacket(base, data))
        return false;
    if (!lod.save(lodPath, upperCase)) {
        logger.error("failed to store lod file");
        return false;
    }
    return true;
}

bool lodToBin(const Logger& logger, const QString& lodPath, const QString& binPath)
{
    LodFile lod(logger);
    if (!lod.load(lodPath)) {
        logger.error("failed to load lod file");
        return false;
    }
    lod.mergePackets();
    if (lod.packets.isEmpty()) {
        logger.error("invalid lod file");
        return false;
    }
    if (lod.packets.size() > 1) {
        logger.error("multiple packets exist in lod file");
        return false;
    }
    OutputFile out(binPath);
    if (!out.open()) {
        logger.error("failed to open file for write");
        return false;
    }
    out.write(lod.packets.first());
    if (!out.commit()) {
        logger.error("failed to write %s", binPath.toUtf8().constData());
        return false;
    }
    return true;
}

bool mergeLodFiles(const Logger& logger, const LodMergeOptions& options)
{
    LodFile output(logger);
    for (int i = 0; i < options.inputs.size(); ++i) {
        LodFile input(logger);
        if (!input.load(options.inputs[i])) {
            logger.error("failed to load lod file");
            return false;
        }
        input.mergePackets();
        if (!options.bootMagicNone && (i > 0 || options.bootMagicAll)) {
            input.patchBootSector();
            input.params.remove("BOOT_SECTOR");
        }
        for (auto it = input.params.constBegin(); it != input.params.constEnd(); ++it)
            if (!output.params.contains(it.key()))
                output.params.insert(it.key(), it.value());
        for (auto it = input.packets.constBegin(); it != input.packets.constEnd(); ++it) {
            // A packet the output refuses (the model says why) is left out.
            output.addPacket(it.key(), it.value());
            if (options.align <= 1 || it.value().size() % options.align == 0)
                continue;
            const quint64 fillSize = options.align - quint32(it.value().size()) % options.align;
            const quint64 fillAddress = quint64(it.key()) + quint64(it.value().size());
            if (fillSize > kMaxFill) {
                logger.error("lod padding of 0x%llx bytes at 0x%llx is too large", fillSize, fillAddress);
                continue;
            }
            // A packet ending at the top of the address space has no room
            // after it; the fill must not wrap to address 0.
            if (fillAddress + fillSize > LodFile::kAddressSpace) {
                logger.error("lod packet runs past 0xffffffff");
                continue;
            }
            output.addPacket(quint32(fillAddress), QByteArray(int(fillSize), options.fill));
        }
    }
    output.mergePackets();
    if (!output.save(options.output, options.upperCase)) {
        logger.error("failed to store lod file");
        return false;
    }
    return true;
}
