#include "MemoryCommands.h"

#include "Format.h"
#include "MemoryDumper.h"
#include "RemoteCommand.h"

namespace {

// memwrite's numbers: a text that begins with "0x"/"0X" is read with base
// 16, any other with base 10 (010 is ten); what that conversion does not
// read as a 32-bit number is refused.
bool parseWriteNumber(const QString& text, quint32* value)
{
    const bool hex = text.startsWith("0x") || text.startsWith("0X");
    quint64 v = 0;
    if (readWholeNumber(text, hex ? Notation::Hex : Notation::Decimal, 0, 0xFFFFFFFF, &v) != NumberRead::Good)
        return false;
    *value = quint32(v);
    return true;
}

}  // namespace

int cmdMemdump(const QStringList& args)
{
    RemoteCommand cmd(args, "memdump", "Memory dump", RemoteCommand::OfflineLinks);
    QCommandLineOption lod("lod", "write lod file rather than bin");
    cmd.addOption(lod);
    cmd.addPositional("address", "memory starting address");
    cmd.addPositional("size", "memory size");
    cmd.addPositional("output", "output dump file");
    cmd.parse();

    // A mistyped number would dump some other memory: refused before the link.
    quint32 address = 0;
    quint32 size = 0;
    if (!readNumberText(cmd.logger(), "address", cmd.positional(0), address) ||
        !readNumberText(cmd.logger(), "size", cmd.positional(1), size))
        return cmd.finish(false, "failed to dump memory");
    const QString output = cmd.positional(2);
    // A byte array holds less than 2 GiB: refuse before touching the link.
    if (size > MemoryDumper::kMaxSize) {
        cmd.logger().error("memory size 0x%x is larger than %lld bytes", size,
                           static_cast<long long>(MemoryDumper::kMaxSize));
        return cmd.finish(false, "failed to dump memory");
    }
    // An empty dump would write no file and say nothing of why.
    if (size == 0) {
        cmd.logger().error("size 0 dumps nothing, a multiple of 4 above 0 expected");
        return cmd.finish(false, "failed to dump memory");
    }

    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    MemoryDumper dumper(cmd.logger(), connection);
    const bool ok = cmd.isSet(lod) ? dumper.dumpLod(output, address, size) : dumper.dumpBin(output, address, size);
    return cmd.finish(ok, "failed to dump memory");
}

int cmdMemwrite(const QStringList& args)
{
    RemoteCommand cmd(args, "memwrite", "Memory write", RemoteCommand::OfflineLinks);
    cmd.addPositional("type", "memory write type(w32/w16/w8)");
    cmd.addPositional("address", "memory write address");
    cmd.addPositional("value", "memory write value");
    cmd.parse();

    const Logger& log = cmd.logger();
    // Checked before the link is made, so that a typo is what gets reported
    // and nothing is written: a wider write than named, or a value cut to
    // its width, would change bytes the user never named.
    const QString type = cmd.positional(0);
    quint32 most = 0;
    if (type == QLatin1String("w8"))
        most = 0xFF;
    else if (type == QLatin1String("w16"))
        most = 0xFFFF;
    else if (type == QLatin1String("w32"))
        most = 0xFFFFFFFFu;
    else {
        log.info("invalid type=%s, w8, w16 or w32 expected", utf8(type).constData());
        return -1;
    }
    quint32 address = 0;
    quint32 value = 0;
    if (!parseWriteNumber(cmd.positional(1), &address)) {
        log.info("invalid address=%s", utf8(cmd.positional(1)).constData());
        return -1;
    }
    if (!parseWriteNumber(cmd.positional(2), &value)) {
        log.info("invalid value=%s", utf8(cmd.positional(2)).constData());
        return -1;
    }
    if (value > most) {
        log.info("invalid value=%s, a number from 0 to %u expected", utf8(cmd.positional(2)).constData(), most);
        return -1;
    }
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    int rc;
    if (most == 0xFF)
        rc = connection->write8(address, quint8(value));
    else if (most == 0xFFFF)
        rc = connection->write16(address, quint16(value));
    else
        rc = connection->write32(address, value);
    if (rc != 0) {
        log.error("write failed");
        return -1;
    }
    log.info("write ok");
    return 0;
}
