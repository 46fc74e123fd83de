// SFFS file systems as sffsdump and the FOTA builder read them: from a
// logical image (the block size is the one the root block states, so that
// mutations reach the walk) or from an FBD2 flash image. The first byte is
// a mode: bit 0 reads a flash image (a small geometry from the next bytes,
// every used PB of the right tag given a valid check), bit 1 also writes
// the files out, bits 4-7 give the partition's block offset.
#include "FuzzSupport.h"

#include "FlashChecks.h"
#include "SffsLoader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    const quint32 blockOffset = mode >> 4;
    SffsLoader sffs(fuzz::logger());
    bool loaded;
    if (mode & 1) {
        FlashGeometry g;
        g.pb_size = 128u << (in.byte() % 4);
        g.eb_size = g.pb_size * (2 + in.byte() % 8);
        g.phys_size = g.eb_size * (2 + in.byte() % 16);
        QByteArray raw = in.rest();
        fuzz::fixFlashChecks(raw, g, false);
        loaded = sffs.loadFlash(raw, g, blockOffset);
    } else {
        const QByteArray image = in.rest();
        quint32 blockSize = 0;
        // The root block's own statement of the block size, at the offset
        // the block size puts it.
        for (quint32 guess : {128u, 256u, 512u, 1024u, 2048u, 4096u}) {
            const quint64 at = quint64(blockOffset) * guess + 8;
            if (at + 4 <= quint64(image.size())
                && qFromLittleEndian<quint32>(image.constData() + at) == guess) {
                blockSize = guess;
                break;
            }
        }
        if (blockSize == 0 && image.size() >= 12)
            blockSize = qFromLittleEndian<quint32>(image.constData() + 8);
        loaded = sffs.loadImage(image, blockSize, blockOffset);
    }
    if (!loaded)
        return 0;
    for (const QString& name : sffs.plainFiles())
        sffs.fileContent(name);
    for (auto it = sffs.blockedFiles().cbegin(); it != sffs.blockedFiles().cend(); ++it) {
        sffs.blockedFileData(it.key());
        sffs.blockedFileContent(it.key());
    }
    if (mode & 2) {
        sffs.dumpToDirectory(fuzz::box("sffs"));
        fuzz::checkBox("sffs");
    }
    return 0;
}
