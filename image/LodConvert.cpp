#include "LodConvert.h"

#include "FileIo.h"
#include "Format.h"
#include "LodFile.h"

#include <QList>
#include <QPair>

#include <algorithm>

namespace {

// Largest fill packet lodmerge makes: an absurd alignment is refused like
// any other packet the image cannot take.
constexpr quint64 kMaxFill = 0x10000000;

// The packet of `packets` (which never overlap each other) with the lowest
// address that shares a byte with [address, address + size), and the bytes
// they share; end() when none does.
QMap<uint, QByteArray>::const_iterator overlapping(const QMap<uint, QByteArray>& packets, quint32 address, int size,
                                                   quint32& first, quint32& last)
{
    const quint64 end = quint64(address) + quint64(size);
    auto it = packets.lowerBound(address);
    if (it != packets.constBegin()) {
        auto before = std::prev(it);
        if (quint64(before.key()) + quint64(before.value().size()) > address)
            it = before;
    }
    for (; it != packets.constEnd() && quint64(it.key()) < end; ++it) {
        const quint64 otherEnd = quint64(it.key()) + quint64(it.value().size());
        if (it.value().isEmpty() || otherEnd <= address)
            continue;
        first = std::max(address, quint32(it.key()));
        last = quint32(std::min(end, otherEnd) - 1);
        return it;
    }
    return packets.constEnd();
}

// Pads each packet whose size is no multiple of `align` up to one with fill
// bytes, which stop where the next packet starts: fill never displaces
// data. A fill the image refuses (the model says why) is left out; the
// data is all there.
void addAlignmentFill(const Logger& logger, LodFile& lod, quint32 align, char fill)
{
    QList<QPair<quint32, quint64>> fills;
    for (auto it = lod.packets.constBegin(); it != lod.packets.constEnd(); ++it) {
        const quint32 size = quint32(it.value().size());
        if (size % align == 0)
            continue;
        const quint64 fillAddress = quint64(it.key()) + size;
        quint64 fillSize = align - size % align;
        const auto next = std::next(it);
        if (next != lod.packets.constEnd())
            fillSize = std::min(fillSize, quint64(next.key()) - fillAddress);
        if (fillSize == 0)
            continue;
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
        fills.append({quint32(fillAddress), fillSize});
    }
    for (const auto& f : fills)
        lod.addPacket(f.first, QByteArray(int(f.second), fill));
}

} // namespace

void logNoWord(const Logger& logger, const QString& lodPath, const char* what)
{
    logger.error(isEmptyFile(lodPath) ? "%s is empty: %s" : "%s holds no word: %s", utf8(lodPath).constData(), what);
}

bool binToLod(const Logger& logger, const QString& binPath, const QString& lodPath, quint32 base, bool upperCase)
{
    if (base % 4 != 0) {
        logger.error("invalid --base 0x%x, a multiple of 4 expected", base);
        logger.error("invalid base address, must be 4 bytes aligned");
        return false;
    }
    // No more is read than fits between the base and 0xFFFFFFFF, nor than
    // a byte array holds after the padding to a whole word.
    const qint64 room = qint64(LodFile::kAddressSpace - base);
    const qint64 bound = std::min(kMaxInputFileSize & ~qint64(3), room);
    QByteArray data;
    const ReadStatus read = readWholeFile(binPath, data, bound);
    if (read == ReadResult::TooLarge && read.bound == room) {
        logger.error("lod packet runs past 0xffffffff");
        return false;
    }
    if (!read) {
        logReadFailure(logger, binPath, read, "failed to open file for read: %s");
        return false;
    }
    // A lod of no word is one that every lod reader refuses.
    if (data.isEmpty()) {
        logger.error("%s is empty: no word to write, and a lod of none is refused by every lod reader",
                     utf8(binPath).constData());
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
    qint64 size = 0;
    if (!lod.save(lodPath, upperCase, &size)) {
        logger.error("failed to store lod file");
        return false;
    }
    warnIfPastReadBound(logger, lodPath, size);
    return true;
}

void warnIfPastReadBound(const Logger& logger, const QString& lodPath, qint64 size)
{
    // Above about 227 MiB of data the text passes what our own readers
    // take; other readers may take it, so it is written, and told.
    if (size > LodFile::kMaxFileSize)
        logger.warning("%s is %lld bytes, more than the %lld bytes a lod file is read to: lod2bin, lodmerge "
                       "and fotacreate2 --lod refuse it",
                       lodPath.toUtf8().constData(), qlonglong(size), qlonglong(LodFile::kMaxFileSize));
}

bool lodToBin(const Logger& logger, const QString& lodPath, const QString& binPath)
{
    LodFile lod(logger);
    if (!lod.loadMerged(lodPath)) {
        logger.error("failed to load lod file");
        return false;
    }
    if (lod.packets.isEmpty()) {
        logNoWord(logger, lodPath, "a lod of one run of words expected");
        logger.error("invalid lod file");
        return false;
    }
    if (lod.packets.size() > 1) {
        const auto second = std::next(lod.packets.constBegin());
        const quint64 end = quint64(lod.packets.firstKey()) + quint64(lod.packets.first().size());
        logger.error("%s: @%08x: a gap of 0x%llx bytes after the words that end at 0x%08llx, one run of words "
                     "expected",
                     utf8(lodPath).constData(), second.key(), quint64(second.key()) - end, end);
        logger.error("multiple packets exist in lod file");
        return false;
    }
    OutputFile out(binPath);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", binPath.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    out.write(lod.packets.first());
    if (!out.commit()) {
        logger.error("failed to write %s%s", binPath.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}

bool mergeLodFiles(const Logger& logger, const LodMergeOptions& options)
{
    LodFile output(logger);
    // The input each packet of the output came from, by address.
    QMap<uint, int> origin;
    for (int i = 0; i < options.inputs.size(); ++i) {
        const QString& path = options.inputs[i];
        LodFile input(logger);
        if (!input.loadMerged(path)) {
            logger.error("failed to load lod file");
            return false;
        }
        // A lod of no word merges into nothing, or into a lod that every
        // reader refuses.
        if (input.packets.isEmpty()) {
            logNoWord(logger, path, "nothing to merge");
            logger.error("failed to load lod file");
            return false;
        }
        if (!options.bootMagicNone && (i > 0 || options.bootMagicAll)) {
            input.patchBootSector();
            input.params.remove(LodFile::kBootSector);
        }
        for (auto it = input.params.constBegin(); it != input.params.constEnd(); ++it)
            if (!output.params.contains(it.key()))
                output.params.insert(it.key(), it.value());
        // Code is never left out: two inputs that claim the same bytes, or a
        // packet the image refuses, fail the merge.
        for (auto it = input.packets.constBegin(); it != input.packets.constEnd(); ++it) {
            quint32 first = 0, last = 0;
            const auto other = overlapping(output.packets, it.key(), it.value().size(), first, last);
            if (other != output.packets.constEnd()) {
                const int otherInput = origin.value(other.key());
                if (otherInput == i)
                    logger.error("lod packet overlap at 0x%08x-0x%08x, twice in %s", first, last,
                                 utf8(path).constData());
                else
                    logger.error("lod packet overlap at 0x%08x-0x%08x, in %s and in %s", first, last,
                                 utf8(options.inputs.value(otherInput)).constData(), utf8(path).constData());
                return false;
            }
            if (!output.addPacket(it.key(), it.value())) {
                logger.error("lod packet at 0x%08x of %s refused", it.key(), utf8(path).constData());
                return false;
            }
            origin.insert(it.key(), i);
        }
    }
    if (options.align > 1)
        addAlignmentFill(logger, output, options.align, options.fill);
    output.mergePackets();
    if (!output.save(options.output, options.upperCase)) {
        logger.error("failed to store lod file");
        return false;
    }
    return true;
}
