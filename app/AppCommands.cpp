#include "AppCommands.h"

#include "Command.h"
#include "Crc32.h"
#include "FileIo.h"

#include <QFile>

#include <cerrno>

int cmdLcrc(const QStringList& args)
{
    Command cmd(args, "lcrc", "Local file crc");
    QCommandLineOption variant("variant", "variant with 0 as initial value");
    cmd.addOption(variant);
    cmd.addPositional("local", "local file name");
    cmd.parse();

    const QString name = cmd.positional(0);
    QFile file;
    if (!openInputFile(file, name)) {
        logReadFailure(cmd.logger(), name, ReadStatus{ReadResult::OpenFailed, 0, errno});
        return -1;
    }
    // Streamed, so memory stays bounded whatever the file size; an input
    // that tells no size (a device, a pipe) may never end, so it stops at
    // the bound every other input has.
    const qint64 bound = isRegularInput(file.handle()) ? -1 : kMaxStreamInputSize;
    qint64 total = 0;
    const bool isVariant = cmd.isSet(variant);
    quint32 crc = isVariant ? 0 : 0xFFFFFFFFu;
    // Small enough to stay in the cache, and not zeroed first: filling a
    // large buffer with zeros cost more than a short file's whole check.
    constexpr qint64 kPiece = 256 << 10;
    const ReadPiece buffer(kPiece + qint64(kReadAlignment));
    for (;;) {
        errno = 0;
        // As far past the buffer's line as the file's position (after a
        // short read too), so that the read lands line to line.
        char* at = buffer.data() + quint64(total) % kReadAlignment;
        qint64 n = readInto(file, at, kPiece);
        if (n < 0) {
            // A CRC of what came before a read error is no file's CRC.
            logReadFailure(cmd.logger(), name, ReadStatus{ReadResult::ReadFailed, 0, errno});
            return -1;
        }
        if (n == 0)
            break;
        total += n;
        if (bound >= 0 && total > bound) {
            logReadFailure(cmd.logger(), name, ReadStatus{ReadResult::TooLarge, bound});
            return -1;
        }
        crc = crc32Update(crc, at, size_t(n));
    }
    if (!isVariant)
        crc = ~crc;
    cmd.logger().info("0x%08x %s", crc, name.toUtf8().constData());
    return 0;
}
