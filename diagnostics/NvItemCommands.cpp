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
    // A mistyped id, or one the link cannot carry (it would read the item of
    // its low 16 bits), is refused before the link is made.
    quint32 id = 0;
    if (!readNumberText(cmd.logger(), "nvid", cmd.positional(0), id, 0, kMaxNvId))
        return -1;
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const QString output = cmd.positional(1);
    QByteArray data;
    const int rc = connection->readNv(int(id), &data);
    if (rc != 0) {
        cmd.reportFailure(LogInfo, "nv item " + cmd.positional(0), *connection, rc);
        return cmd.finish(false, "failed to read nv");
    }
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
    quint32 id = 0;
    if (!readNumberText(log, "nvid", cmd.positional(0), id, 0, kMaxNvId))
        return -1;
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const QString input = cmd.positional(1);
    // Read no more than an item can carry, whatever size() says.
    QByteArray data;
    const ReadStatus read = readWholeFile(input, data, kMaxNvData);
    if (read == ReadResult::TooLarge) {
        log.error("%s is larger than %d bytes, the most an nv item holds", input.toUtf8().constData(), kMaxNvData);
        return cmd.finish(false, "failed to write nv");
    }
    if (!read) {
        logReadFailure(log, input, read);
        return -1;
    }
    const int rc = connection->writeNv(int(id), data);
    if (rc != 0)
        cmd.reportFailure(LogInfo, "nv item " + cmd.positional(0), *connection, rc);
    return cmd.finish(rc == 0, "failed to write nv");
}
