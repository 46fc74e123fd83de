#pragma once

#include "BaseConnection.h"

// BaseConnection of the diag port and the channel server: memory passes to
// the channel whole and unaligned; files, parameters, information blobs and
// system requests go as type-5 sn/len/type packets with a command letter,
// NV items as type-13 packets.
class DiagConnection : public BaseConnection
{
    Q_OBJECT
public:
    DiagConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel);

    // Each request waits this long for its reply (ms).
    static constexpr int kRequestTimeout = 2000;
    // Chunk of the remote file transfer loops, and the largest raw packet.
    static constexpr int kChunk = 2048;

    using BaseConnection::readBlock;
    using BaseConnection::writeBlock;

    int read16(quint32 address, quint16* val) override;
    int read32(quint32 address, quint32* val) override;
    int readBlock(quint32 address, void* data, int size, ChannelReadProgressListener* listener) override;
    int write16(quint32 address, quint16 val) override;
    int write32(quint32 address, quint32 val) override;
    int writeBlock(quint32 address, const void* data, int size) override;

    int getFileInfo(const QString& path, int* mode, int* size, quint32* crc) override;
    int readFileChunk(const QString& path, int offset, int size, QByteArray* data) override;
    int getFile(const QString& path, QByteArray* data) override;
    int writeFileChunk(const QString& path, int offset, const QByteArray& data) override;
    int putFile(const QString& path, const QByteArray& data) override;
    int removeFile(const QString& path) override;
    int renameFile(const QString& from, const QString& to) override;
    int listPartitions(QList<PartitionInfo>* list) override;
    int listDir(const QString& path, QList<DirEntry>* list) override;
    int mkdir(const QString& path) override;
    int rmdir(const QString& path) override;
    int mkpath(const QString& path) override;
    int rmpath(const QString& path) override;

    int flashImgGetParam(int id, int size, QByteArray* value) override;
    int flashImgSetParam(int id, const QByteArray& value) override;
    int fileImgGetParam(int id, int size, QByteArray* value) override;
    int fileImgSetParam(int id, const QByteArray& value) override;

    int getTimerList(QByteArray* data) override;
    int getNBTimerList(QByteArray* data) override;
    int getSXTimerList(QByteArray* data) override;
    int getPmSourceList(QByteArray* data) override;
    int getClockConstraint(QByteArray* data) override;
    int getHeapInfo(QByteArray* data) override;
    int getIrqInfo(QByteArray* data) override;
    int readNv(int id, QByteArray* data) override;
    int writeNv(int id, const QByteArray& data) override;

    int handshake() override;
    int panic() override;
    int reboot() override;
    int rebootToDownload() override;
    int shutdown() override;

protected:
    int maxPacketSize() const override { return kChunk; }

private:
    // Builds the request (fresh sn, len of the whole) and waits for the
    // packet with its sn; the channel's failure is the result.
    int request(quint8 type, quint8 subcmd, const QByteArray& args, QByteArray* reply);
    int statusCommand(quint8 subcmd, const QByteArray& args);
    // Records a reply shorter than `least` bytes as the cause; -1.
    int shortReply(const QByteArray& reply, int least);
    // The N bytes of a counted reply; -1 on a wrong size (or 0xFFFF when
    // refusalMarker is set).
    int countedCommand(quint8 subcmd, const QByteArray& args, bool refusalMarker, QByteArray* data);
    int blobCommand(quint8 subcmd, QByteArray* data);
    int getParam(quint8 subcmd, int id, int size, QByteArray* value);
    int setParam(quint8 subcmd, int id, const QByteArray& value);
    int systemCommand(quint8 subcmd);
};
