#include "RemoteCommand.h"

#include "ConnectionFactory.h"

RemoteCommand::RemoteCommand(const QStringList& args, const QString& word, const QString& title, LinkKinds kinds,
                             const QString& help)
    : Command(args, word, title, help), kinds_(kinds)
{
    if (kinds == OfflineLinks)
        addOfflineChannelOptions(parser_);
    else
        addChannelOptions(parser_);
}

QSharedPointer<BaseConnection> RemoteCommand::connection(int failureLevel) const
{
    BaseConnection* made = kinds_ == OfflineLinks ? createConnection(logger_, parser_)
                                                  : createOnlineConnection(logger_, parser_);
    if (!made)
        finish(false, failureLevel, "failed to create device channel");
    return QSharedPointer<BaseConnection>(made);
}
