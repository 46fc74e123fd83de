#pragma once

#include "BaseConnection.h"
#include "Command.h"

#include <QSharedPointer>

// The handler helper of remote commands: Command with the link options
// registered right after -d/--debug (before the command's own options),
// and the connection step.
//
//   RemoteCommand cmd(args, "memdump", "Memory dump", RemoteCommand::OfflineLinks);
//   cmd.addOption(lod);  cmd.addPositional(...);
//   cmd.parse();
//   QSharedPointer<BaseConnection> conn = cmd.connection();
//   if (!conn) return -1;       // "failed to create device channel" is logged
class RemoteCommand : public Command
{
public:
    // OnlineLinks: the six live links (createOnlineConnection);
    // OfflineLinks: also --cmm and --mips (createConnection).
    enum LinkKinds { OnlineLinks, OfflineLinks };

    RemoteCommand(const QStringList& args, const QString& word, const QString& title, LinkKinds kinds,
                  const QString& help = QString());

    // The connection, or null after logging "failed to create device
    // channel" at `failureLevel` (info for most commands).
    QSharedPointer<BaseConnection> connection(int failureLevel = LogInfo) const;

    LinkKinds linkKinds() const { return kinds_; }

    // The line ahead of the message of a failed connection operation:
    // "<subject>: <why>" (the path or id, then the target's status or what
    // the link met), at that message's level so that both show or neither.
    void reportFailure(int level, const QString& subject, const BaseConnection& connection, int code) const;

private:
    LinkKinds kinds_;
};
