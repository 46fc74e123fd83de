#include "SystemCommands.h"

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
    // Decimal only: "0x1" is no number and gives mode 0.
    bool ok = false;
    uint mode = cmd.positional(0).toUInt(&ok, 10);
    if (!ok)
        mode = 0;
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    return connection->setProfileMode(int(mode)) == 0 ? 0 : -1;
}
