/*
 * Runs the remote file-system commands from the command line. Each command builds a RemoteCommand
 * with its word, title and positional arguments, parses them and takes the connection. It then
 * calls one BaseConnection operation and treats a nonzero result as failure: it logs through
 * reportFailure and an error or info line, and returns -1. It returns 0 on success. The
 * single-path commands share pathCommand, which gets the operation as a member-function pointer.
 */
#include "FileCommands.h"

#include "FileIo.h"
#include "Format.h"
#include "RemoteCommand.h"

namespace {

using PathOperation = int (BaseConnection::*)(const QString&);

// The commands that hand one remote path to one operation and print
// nothing on success.
int pathCommand(const QStringList& args, const char* word, const char* title, const char* description,
                PathOperation operation, const char* failure)
{
    // The operation must take one remote path and return 0 on success. The same remote string is
    // passed to the operation, to reportFailure and to the message.
    RemoteCommand cmd(args, word, title, RemoteCommand::OnlineLinks);
    cmd.addPositional("remote", description);
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    // Without a connection the command ends with -1 before any remote operation is tried.
    if (!connection)
        return -1;
    const QString remote = cmd.positional(0);
    // Calls the member through the pointer on the object the shared pointer holds.
    const int rc = ((*connection).*operation)(remote);
    if (rc != 0) {
        cmd.reportFailure(LogError, remote, *connection, rc);
        // `failure` is used as the format string, so each caller's text must hold exactly one %s,
        // which receives the remote path in UTF-8.
        cmd.logger().error(failure, utf8(remote).constData());
        return -1;
    }
    return 0;
}

}  // namespace

int cmdGetfile(const QStringList& args)
{
    RemoteCommand cmd(args, "getfile", "Get file from remote", RemoteCommand::OnlineLinks);
    cmd.addPositional("remote", "remote file name");
    cmd.addPositional("local", "local file name");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const QString remote = cmd.positional(0);
    const QString local = cmd.positional(1);
    QByteArray data;
    // The whole remote file is read into memory before anything local is opened.
    const int rc = connection->getFile(remote, &data);
    if (rc != 0) {
        // Nothing local is touched: a file of that name stays as it was.
        cmd.reportFailure(LogError, remote, *connection, rc);
        cmd.logger().error("failed to get file from remote, %s", utf8(remote).constData());
        return -1;
    }
    // The local file is written only after the remote read succeeded. Its success or failure alone
    // decides 0 or -1.
    return writeWholeFile(cmd.logger(), local, data) ? 0 : -1;
}

int cmdPutfile(const QStringList& args)
{
    RemoteCommand cmd(args, "putfile", "Put file to remote", RemoteCommand::OnlineLinks);
    cmd.addPositional("remote", "remote file name");
    cmd.addPositional("local", "local file name");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const QString remote = cmd.positional(0);
    const QString local = cmd.positional(1);
    QByteArray data;
    // The local file is read completely before the remote side is asked to write, so a missing or
    // unreadable local file ends the command without any remote change.
    if (!readInputFile(cmd.logger(), local, data))
        return -1;
    const int rc = connection->putFile(remote, data);
    if (rc != 0) {
        cmd.reportFailure(LogError, remote, *connection, rc);
        cmd.logger().error("failed to put file to remote, %s", utf8(remote).constData());
        return -1;
    }
    return 0;
}

int cmdFilesize(const QStringList& args)
{
    RemoteCommand cmd(args, "filesize", "Remote file size and crc", RemoteCommand::OnlineLinks);
    cmd.addPositional("remote", "remote file name");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    // Converted once because both the failure line and the result line print it.
    const QByteArray remote = utf8(cmd.positional(0));
    int mode = 0;
    int size = 0;
    quint32 crc = 0;
    // mode, size and crc come back through the out pointers. Failure is judged only by rc, not by
    // these values.
    const int rc = connection->getFileInfo(cmd.positional(0), &mode, &size, &crc);
    if (rc != 0) {
        cmd.reportFailure(LogError, cmd.positional(0), *connection, rc);
        cmd.logger().error("failed to get target file info, %s", remote.constData());
        return -1;
    }
    // Mode and crc are printed in hexadecimal, and size in decimal. For example, size 12 and crc
    // 0x1f print as "size/12 crc/0x0000001f".
    cmd.logger().info("%s mode/0x%x size/%d crc/0x%08x", remote.constData(), unsigned(mode), size, crc);
    return 0;
}

int cmdRmfile(const QStringList& args)
{
    return pathCommand(args, "rmfile", "Delete remote file", "remote file name", &BaseConnection::removeFile,
                       "failed to delete remote file, %s");
}

int cmdRename(const QStringList& args)
{
    RemoteCommand cmd(args, "rename", "Rename remote file or directory", RemoteCommand::OnlineLinks);
    cmd.addPositional("remote-src", "remote source file or directory name");
    cmd.addPositional("remote-dst", "remote destination file or directory name");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const QString from = cmd.positional(0);
    const QString to = cmd.positional(1);
    const int rc = connection->renameFile(from, to);
    if (rc != 0) {
        // Both names go to reportFailure as one text, "src to dst".
        cmd.reportFailure(LogError, QStringLiteral("%1 to %2").arg(from, to), *connection, rc);
        cmd.logger().error("failed to rename remote, from %s to %s", utf8(from).constData(), utf8(to).constData());
        return -1;
    }
    return 0;
}

int cmdListdir(const QStringList& args)
{
    RemoteCommand cmd(args, "listdir", "List remote directory", RemoteCommand::OnlineLinks);
    cmd.addPositional("remote", "remote directory");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const Logger& log = cmd.logger();
    const QByteArray remote = utf8(cmd.positional(0));
    QList<DirEntry> entries;
    const int rc = connection->listDir(cmd.positional(0), &entries);
    if (rc != 0) {
        // Listing failures are reported at info level, unlike the other commands, but the command
        // still returns -1.
        cmd.reportFailure(LogInfo, cmd.positional(0), *connection, rc);
        log.info("failed to list directory, %s", remote.constData());
        return -1;
    }
    // An empty directory counts as success and gets its own line.
    if (entries.isEmpty()) {
        log.info("remote directory is empty, %s", remote.constData());
        return 0;
    }
    for (const DirEntry& entry : entries) {
        const QByteArray name = utf8(entry.name);
        // Entries with bit 0x8000 of mode set show their size right-aligned in 8 columns, for
        // example "     512 a". The others show 8 blanks and the name with a trailing "/".
        if (entry.mode & 0x8000)
            log.info("%8d %s", int(entry.size), name.constData());
        else
            log.info("%8s %s/", "", name.constData());
    }
    return 0;
}

int cmdListpart(const QStringList& args)
{
    RemoteCommand cmd(args, "listpart", "List remote partition", RemoteCommand::OnlineLinks);
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    QList<PartitionInfo> parts;
    const int rc = connection->listPartitions(&parts);
    if (rc != 0) {
        cmd.reportFailure(LogInfo, QStringLiteral("partitions"), *connection, rc);
        // The command's result is whatever finish returns for a failed run with this message.
        return cmd.finish(false, "failed to list partition");
    }
    // One line per partition: the name right-aligned in 16 columns, then each statistic as a
    // decimal number.
    for (const PartitionInfo& p : parts)
        cmd.logger().info("%16s f_bsize/%d f_blocks/%d f_bfree/%d f_bavail/%d f_flag/%d", utf8(p.name).constData(),
                          p.f_bsize, p.f_blocks, p.f_bfree, p.f_bavail, p.f_flag);
    return 0;
}

int cmdMkdir(const QStringList& args)
{
    return pathCommand(args, "mkdir", "Create directory in target", "directory in target", &BaseConnection::mkdir,
                       "failed to create remote directory, %s");
}

int cmdRmdir(const QStringList& args)
{
    return pathCommand(args, "rmdir", "delete remote directory", "directory in target", &BaseConnection::rmdir,
                       "failed to delete remote directory, %s");
}

int cmdMkpath(const QStringList& args)
{
    // mkpath and rmpath differ from mkdir and rmdir only in the operation passed and the message.
    // Whether that operation recurses is up to BaseConnection.
    return pathCommand(args, "mkpath", "Create remote directory recursive", "directory in target",
                       &BaseConnection::mkpath, "failed to create remote directory recursive, %s");
}

int cmdRmpath(const QStringList& args)
{
    return pathCommand(args, "rmpath", "Delete remote directory recursive", "directory in target",
                       &BaseConnection::rmpath, "failed to delete remote directory recursive, %s");
}
