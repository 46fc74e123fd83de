/*
 * Maps each remote system command to one call on the target connection. The parameterless commands
 * share a helper that parses the arguments, opens the connection and invokes a BaseConnection
 * member through a member pointer. The profile-mode command reads one decimal argument before
 * doing the same. Each command returns 0 when the call reports 0, and -1 otherwise or when no
 * connection opens.
 */
#include "SystemCommands.h"

#include "Format.h"
#include "RemoteCommand.h"

namespace {

using SystemOperation = int (BaseConnection::*)();

int systemCommand(const QStringList& args, const char* word, const char* title, SystemOperation operation)
{
    RemoteCommand cmd(args, word, title, RemoteCommand::OnlineLinks);
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    // Any nonzero status from the operation, whatever its sign, becomes -1.
    return ((*connection).*operation)() == 0 ? 0 : -1;
}

}  // namespace

int cmdPing(const QStringList& args)
{
    return systemCommand(args, "ping", "ping remote target", &BaseConnection::ping);
}

int cmdPanic(const QStringList& args)
{
    return systemCommand(args, "panic", "force panic", &BaseConnection::panic);
}

int cmdReboot(const QStringList& args)
{
    return systemCommand(args, "reboot", "normal reboot", &BaseConnection::reboot);
}

int cmdRebootdnld(const QStringList& args)
{
    return systemCommand(args, "rebootdnld", "reboot to download mode", &BaseConnection::rebootToDownload);
}

int cmdShutdown(const QStringList& args)
{
    return systemCommand(args, "shutdown", "shutdown device", &BaseConnection::shutdown);
}

int cmdProfilesmode(const QStringList& args)
{
    RemoteCommand cmd(args, "profilesmode", "set profile mode", RemoteCommand::OnlineLinks);
    cmd.addPositional("mode", "profile mode, 0/normal, 1/stop on full");
    cmd.parse();
    // Decimal only; a mode that is no such number is refused rather than
    // sent as 0.
    quint32 mode = 0;
    // The mode is read before the connection is opened, so a bad mode fails without contacting the
    // target.
    if (!readDecimalText(cmd.logger(), "mode", cmd.positional(0), mode))
        return -1;
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    return connection->setProfileMode(int(mode)) == 0 ? 0 : -1;
}
