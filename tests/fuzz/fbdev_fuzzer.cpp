// FBD1 and FBD2 raw flash images as fbdevdump1, fbdevdump2 and the SFFS
// and FOTA readers load them. The first byte is a mode: bit 0 picks FBD2,
// bit 1 gives every FBD2 PB the geometry's tag and every used one a valid
// check, bit 2 takes the geometry as four raw words (else it is built small
// from the next bytes). FBD1 images name their own geometry.
#include "FuzzSupport.h"

#include "FlashChecks.h"
#include "FbdevLoader.h"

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
        const std::vector<char> exact = fuzz::exactCopy(in.rest());
        const QByteArray raw = QByteArray::fromRawData(exact.data(), int(exact.size()));
        loader.probe(raw, FlashGeometry());
        if (loader.load(raw, FlashGeometry())
            && quint64(loader.image().size()) != quint64(loader.logicalBlockCount()) * loader.logicalBlockSize())
            __builtin_trap();
        return 0;
    }
    const FlashGeometry g = steeredGeometry(in, mode & 4);
    QByteArray fixed = in.rest();
    if (mode & 2)
        fuzz::fixFlashChecks(fixed, g, true);
    const std::vector<char> exact = fuzz::exactCopy(fixed);
    const QByteArray raw = QByteArray::fromRawData(exact.data(), int(exact.size()));
    FbdevLoaderV2 loader(fuzz::logger());
    loader.probe(raw, g);
    if (loader.load(raw, g)
        && quint64(loader.image().size()) != quint64(loader.logicalBlockCount()) * loader.logicalBlockSize())
        __builtin_trap();
    return 0;
}
