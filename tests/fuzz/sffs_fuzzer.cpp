// SFFS file systems as sffsdump and the FOTA builder read them: from a
// logical image (the block size is the one the root block states, so that
// mutations reach the walk) or from an FBD2 flash image. The first byte is
// a mode: bit 0 reads a flash image (a small geometry from the next bytes,
// every used PB of the right tag given a valid check), bit 1 also writes
// the files out, bits 4-7 give the partition's block offset.
//
// Every file system read is written again by the generator with its block
// size: the image made reads back as the same files, and made again from
// what it reads back, it comes out byte for byte the same.
#include "FormatChecks.h"

#include "FbdevLoader.h"
#include "FlashChecks.h"
#include "SffsGen.h"
#include "SffsLoader.h"

namespace {

// The generator's image of `files`, in blocks of `blockSize` out of
// `blockCount`, and the same files read back from it.
QByteArray generate(const QMap<QString, QByteArray>& files, quint32 blockSize, quint32 blockCount, SffsLoader& back)
{
    SffsGen gen(fuzz::logger());
    fuzz::expect(gen.setLayout(blockSize, blockCount), "sffs: generator refused %u blocks of %u bytes", blockCount,
                 blockSize);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        fuzz::expect(gen.addFile(it.key(), it.value()), "sffs: generator refused \"%s\" (%d bytes) that was read",
                     it.key().toUtf8().constData(), it.value().size());
    fuzz::expect(gen.generate(), "sffs: generator failed on %d files it took", files.size());
    const QByteArray made = gen.image();
    fuzz::expect(made.size() % int(blockSize) == 0 && quint64(made.size()) <= quint64(blockSize) * blockCount,
                 "sffs: generated %d bytes for %u blocks of %u", made.size(), blockCount, blockSize);
    // The blocks it did not use are erased flash.
    QByteArray whole = made;
    whole.append(QByteArray(int(quint64(blockSize) * blockCount) - made.size(), char(0xFF)));
    fuzz::expect(back.loadImage(whole, blockSize, 0), "sffs: generated image of %d files does not read back",
                 files.size());
    return made;
}

// Whether the generator can write every path: each one passes the path
// rule, its names fit the name field in UTF-8 (a name of bytes that are
// not UTF-8 is read with replacement characters, which take more), and
// none is a file where another path has a directory.
bool writable(const QMap<QString, QByteArray>& files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (sffs::checkPath(it.key()) != sffs::PathCheck::Ok)
            return false;
        for (const QString& name : it.key().split(QLatin1Char('/'))) {
            if (name.toUtf8().size() >= sffs::kNameSize)
                return false;
        }
        const QString asDir = it.key() + QLatin1Char('/');
        const auto below = files.lowerBound(asDir);
        if (below != files.cend() && below.key().startsWith(asDir))
            return false;
    }
    return true;
}

// `sffs` read from `image` at block `blockOffset` of `blockSize` bytes.
void checkRoundTrip(const SffsLoader& sffs, const QByteArray& image, quint32 blockSize, quint32 blockOffset)
{
    // The reader lists names the generator refuses (and the dump leaves
    // out); those images have no round trip.
    if (!writable(sffs.files()))
        return;
    const quint32 stated = qFromLittleEndian<quint32>(image.constData() + quint64(blockOffset) * blockSize + 12);
    // Room for the files however the input laid them out (a reader may
    // share data blocks the generator writes twice); the generator numbers
    // blocks in 16 bits.
    const quint32 blockCount = quint32(qBound<quint64>(2, 2 * quint64(stated), 0xFFFF));
    SffsLoader back(fuzz::logger());
    const QByteArray made = generate(sffs.files(), blockSize, blockCount, back);
    for (auto it = sffs.files().cbegin(); it != sffs.files().cend(); ++it) {
        const QByteArray path = it.key().toUtf8();
        fuzz::expect(back.files().contains(it.key()), "sffs: \"%s\" is missing from the generated image",
                     path.constData());
        const QByteArray& again = back.files()[it.key()];
        fuzz::expect(again == it.value(),
                     "sffs: \"%s\" of %d bytes reads back from the generated image as %d bytes%s", path.constData(),
                     it.value().size(), again.size(), again.size() == it.value().size() ? ", not the same" : "");
    }
    fuzz::expect(back.files().size() == sffs.files().size(),
                 "sffs: %d files read, %d read back from the generated image", sffs.files().size(),
                 back.files().size());
    fuzz::expect(back.plainFiles() == sffs.plainFiles() && back.blockedFiles() == sffs.blockedFiles(),
                 "sffs: plain and blocked files differ after the generated image");
    // The generator makes the directories the paths go through, no more
    // (an entry name holding '/' gives the input a path through a
    // directory it does not have).
    for (const QString& dir : back.directories()) {
        const auto below = sffs.files().lowerBound(dir + QLatin1Char('/'));
        fuzz::expect(below != sffs.files().cend() && below.key().startsWith(dir + QLatin1Char('/')),
                     "sffs: generated image has directory \"%s\" that no file is in", dir.toUtf8().constData());
    }
    SffsLoader again(fuzz::logger());
    fuzz::expect(generate(back.files(), blockSize, blockCount, again) == made,
                 "sffs: the generator's own image read and generated again differs");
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
        if (loaded) {
            // The logical image the file system was read from.
            FbdevLoaderV2 flash(fuzz::logger());
            fuzz::expect(flash.load(raw, g), "sffs: flash image read once, not twice");
            checkRoundTrip(sffs, flash.image(), flash.logicalBlockSize(), blockOffset);
        }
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
        if (loaded)
            checkRoundTrip(sffs, image, blockSize, blockOffset);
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
