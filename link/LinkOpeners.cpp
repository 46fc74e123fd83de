/*
 * Opens the diag port, channel-server and Brelink links: each opener makes a channel, asks it to
 * open through its callOpen signal, deletes it and returns null on failure, and otherwise returns
 * it opened. The diag and channel-server channels also get callSetLogEnabled(false).
 */
#include "LinkOpeners.h"

#include "BrelinkChannel.h"
#include "ChannelServerChannel.h"
#include "ConnectionFactory.h"
#include "DiagChannel.h"

#include <QUrl>

DeviceChannel* openDiagChannel(const Logger& logger, const QString& value)
{
    QString name;
    int baud = 0;
    // A value parsePortAndBaud rejects gives null before any channel is made.
    if (!parsePortAndBaud(value, &name, &baud))
        return nullptr;
    auto* channel = new DiagChannel(logger);
    bool ok = false;
    emit channel->callOpen(&ok, DeviceChannel::Diag, name, baud, QSerialPort::NoFlowControl);
    if (!ok) {
        logPortOpenFailure(logger, name, channel->openError());
        delete static_cast<DeviceChannel*>(channel);
        return nullptr;
    }
    emit channel->callSetLogEnabled(false);
    return channel;
}

void parseHostAndPort(const QString& value, QString* host, quint16* port)
{
    // The value is read as the authority of a tcp URL; with no port, url.port(-1) gives -1, which
    // the cast turns into 65535.
    const QUrl url(QStringLiteral("tcp://%1").arg(value), QUrl::TolerantMode);
    *host = url.host(QUrl::FullyDecoded);
    *port = quint16(url.port(-1));
}

DeviceChannel* openChannelServerChannel(const Logger& logger, const QString& value)
{
    QString host;
    quint16 port = 0;
    parseHostAndPort(value, &host, &port);
    auto* channel = new ChannelServerChannel(logger);
    bool ok = false;
    emit channel->callOpen(&ok, host, port);
    if (!ok) {
        delete static_cast<DeviceChannel*>(channel);
        return nullptr;
    }
    emit channel->callSetLogEnabled(false);
    return channel;
}

DeviceChannel* openBrelinkChannel(const Logger& logger, const QString& value)
{
    QString host;
    quint16 port = 0;
    parseHostAndPort(value, &host, &port);
    auto* channel = new BrelinkChannel(logger);
    bool ok = false;
    emit channel->callOpen(&ok, host, port);
    if (!ok) {
        delete static_cast<DeviceChannel*>(channel);
        return nullptr;
    }
    return channel;
}
