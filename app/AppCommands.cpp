#include "AppCommands.h"

#include "Command.h"
#include "Crc32.h"

#include <QFile>

#include <vector>

int cmdLcrc(const QStringList& args)
{
    Command cmd(args, "lcrc", "Local file crc");
    QCommandLineOption variant("variant", "variant with 0 as initial value");
    cmd.addOption(variant);
    cmd.addPositional("local", "local file name");
    cmd.parse(2);

    const QString name = cmd.positional(0);
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        cmd.logger().error("failed to open %s for read", name.toUtf8().constData());
        return -1;
    }
    // Streamed, so memory stays bounded whatever the file size.
    const bool isVariant = cmd.isSet(variant);
    quint32 crc = isVariant ? 0 : 0xFFFFFFFFu;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        qint64 n = file.read(buffer.data(), qint64(buffer.size()));
        if (n <= 0)
            break;
        crc = crc32Update(crc, buffer.data(), size_t(n));
    }
    if (!isVariant)
        crc = ~crc;
    cmd.logger().info("0x%08x %s", crc, name.toUtf8().constData());
    return 0;
}
