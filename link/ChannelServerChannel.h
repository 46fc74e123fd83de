#pragma once

#include "DiagChannel.h"

#include <QTcpSocket>

// DeviceChannel of a channel server (kind 6): the diag link's packets, raw
// on a TCP stream, after a login and the registration of three packet
// types. No break and no host events on this link.
class ChannelServerChannel : public DiagLinkChannel
{
    Q_OBJECT
public:
    explicit ChannelServerChannel(const Logger& logger, QObject* parent = nullptr);

    DeviceType type() const override { return ChannelServer; }

signals:
    void callOpen(bool* res, QString hostName, ushort port);
};

// A DiagChannelWorker whose port is a TCP socket.
class ChannelServerWorker : public DiagChannelWorker
{
    Q_OBJECT
public:
    explicit ChannelServerWorker(const Logger& logger, QObject* parent = nullptr);
    ~ChannelServerWorker() override;

    // The login packet: type 0xD1, subcmd 0x64, the client name in 32 bytes.
    static QByteArray loginPacket();

public slots:
    void openTcp(bool* res, QString hostName, ushort port);
    void close() override;

protected:
    bool isOpen() override;
    QIODevice* device() override { return socket; }
    int writePacket(const QByteArray& packet) override;
    void readAsync() override;
    QByteArray waitReply(quint32 sn, int timeout) override;

private:
    void sendLogin();
    int registerFlow(quint8 type);
    void dropSocket();

    QString hostName;
    ushort hostPort = 0;
    QTcpSocket* socket = nullptr;
};
