/*
 * Builds the device connection for remote commands and reports failed operations on it. The
 * constructor registers the offline or the online set of link options according to `kinds`, and
 * connection() later calls the factory of the same kind, so both choices rest on the one `kinds_`
 * value. Failure lines are routed through logAt, which maps a level onto the matching logger call.
 */
#include "RemoteCommand.h"

#include "ConnectionFactory.h"

namespace {

// Any level other than error, warning or debug, info included, is logged as info. The text goes in
// as a "%s" argument, so a percent sign in a path or cause is printed as it is, not read as a
// format.
void logAt(const Logger& logger, int level, const QString& text)
{
    const QByteArray line = text.toUtf8();
    switch (level) {
    case LogError: logger.error("%s", line.constData()); break;
    case LogWarning: logger.warning("%s", line.constData()); break;
    case LogDebug: logger.debug("%s", line.constData()); break;
    default: logger.info("%s", line.constData()); break;
    }
}

}  // namespace

RemoteCommand::RemoteCommand(const QStringList& args, const QString& word, const QString& title, LinkKinds kinds,
                             const QString& help)
    : Command(args, word, title, help), kinds_(kinds)
{
    // Picks which options the parser knows; connection() must use the factory that reads this same
    // set.
    if (kinds == OfflineLinks)
        addOfflineChannelOptions(parser_);
    else
        addChannelOptions(parser_);
}

QSharedPointer<BaseConnection> RemoteCommand::connection(int failureLevel) const
{
    BaseConnection* made = kinds_ == OfflineLinks ? createConnection(logger_, parser_)
                                                  : createOnlineConnection(logger_, parser_);
    // A null result is still wrapped below, so callers test the returned pointer rather than this
    // log line.
    if (!made)
        finish(false, failureLevel, "failed to create device channel");
    // The shared pointer takes ownership of the new connection; from null it gives a null pointer.
    return QSharedPointer<BaseConnection>(made);
}

void RemoteCommand::reportFailure(int level, const QString& subject, const BaseConnection& connection,
                                  int code) const
{
    // For a subject "/tmp/a.bin" and a cause text "no reply" the line reads "/tmp/a.bin: no
    // reply".
    logAt(logger_, level, QStringLiteral("%1: %2").arg(subject, connection.failureCause(code)));
}
