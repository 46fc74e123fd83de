// FBD1 and FBD2 raw flash images as fbdevdump1, fbdevdump2 and the SFFS
// and FOTA readers load them. The first byte is a mode: bit 0 picks FBD2,
// bit 1 gives every FBD2 PB a valid tag and check, bit 2 takes the geometry
// as four raw words (else it is built small from the next bytes). FBD1
// images name their own geometry.
#include "FuzzSupport.h"

#include "FbdevGen.h"
#include "FbdevLoader.h"

#include <QtEndian>

namespace {

FlashGeometry steeredGeometry(fuzz::Steering& in, bool raw)
{
    FlashGeometry g;
    if (raw) {
        g.phys_start = in.u32();
        g.phys_size = in.u32();
        g.eb_size = in.u32();
        g.pb_size = in.u32();
        return g;
    }
    g.phys_start = in.u32();
    g.pb_size = 16u << (in.byte() % 8);
    g.eb_size = g.pb_size * (2 + in.byte() % 8);
    g.phys_size = g.eb_size * (2 + in.byte() % 8);
    return g;
}

void fixBlocks(QByteArray& raw, const FlashGeometry& g)
{
    if (g.pb_size <= fbd::kV2Overhead || g.pb_size > 0x100000)
        return;
    const quint8 tag = geometryTag(g);
    for (quint64 at = 0; at + g.pb_size <= quint64(raw.size()); at += g.pb_size) {
        char* pb = raw.data() + at;
        pb[0] = char(tag);
        qToLittleEndian<quint32>(fbdevPbCheck(pb, g.pb_size), pb + g.pb_size - 4);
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
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    if (!(mode & 1)) {
        FbdevLoaderV1 loader(fuzz::logger());
        const QByteArray raw = in.rest();
        loader.probe(raw, FlashGeometry());
        if (loader.load(raw, FlashGeometry())
            && quint64(loader.image().size()) != quint64(loader.logicalBlockCount()) * loader.logicalBlockSize())
            __builtin_trap();
        return 0;
    }
    const FlashGeometry g = steeredGeometry(in, mode & 4);
    QByteArray raw = in.rest();
    if (mode & 2)
        fixBlocks(raw, g);
    FbdevLoaderV2 loader(fuzz::logger());
    loader.probe(raw, g);
    if (loader.load(raw, g)
        && quint64(loader.image().size()) != quint64(loader.logicalBlockCount()) * loader.logicalBlockSize())
        __builtin_trap();
    return 0;
}
