#include "NvItemCommands.h"

#include "FileIo.h"
#include "Format.h"
#include "RemoteCommand.h"

namespace {

// The diag link carries the id in 16 bits.
constexpr quint32 kMaxNvId = 0xFFFF;
// Its packets have a 16-bit length: header (8), id (2), data.
constexpr int kMaxNvData = 0xFFFF - 10;

}  // namespace

int cmdReadnv(const QStringList& args)
{
    RemoteCommand cmd(args, "readnv", "read nv", RemoteCommand::OnlineLinks);
    cmd.addPositional("nvid", "nvid");
    cmd.addPositional("output", "output file name");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const quint32 id = parseNumber(cmd.positional(0));
    const QString output = cmd.positional(1);
    QByteArray data;
    // An id the link cannot carry would read the item of its low 16 bits.
    if (id > kMaxNvId || connection->readNv(int(id), &data) != 0)
        return cmd.finish(false, "failed to read nv");
    return writeWholeFile(cmd.logger(), output, data) ? 0 : -1;
}

int cmdWritenv(const QStringList& args)
{
    RemoteCommand cmd(args, "writenv", "write nv", RemoteCommand::OnlineLinks);
    cmd.addPositional("nvid", "nvid");
    cmd.addPositional("input", "input file name");
    cmd.parse();
    const Logger& log = cmd.logger();
    // Refused before the link is made: a text that is no number, or an id
    // above 16 bits, would otherwise write some other item.
    bool ok = false;
    const quint32 id = parseNumber(cmd.positional(0), &ok);
    if (!ok || id > kMaxNvId) {
        log.error("invalid nvid, %s", cmd.positional(0).toUtf8().constData());
        return -1;
    }
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const QString input = cmd.positional(1);
    // Read no more than an item can carry, whatever size() says.
    QByteArray data;
    const ReadStatus read = readWholeFile(input, data, kMaxNvData);
    if (read == ReadResult::TooLarge) {
        log.error("nv data too large, %s", input.toUtf8().constData());
        return cmd.finish(false, "failed to write nv");
    }
    if (!read) {
        logReadFailure(log, input, read);
        return -1;
    }
    return cmd.finish(connection->writeNv(int(id), data) == 0, "failed to write nv");
}
