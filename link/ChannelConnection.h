#pragma once

#include "BaseConnection.h"

// BaseConnection of the kinds DebugHost, DebugUart, Uart, Brelink and
// Simulate: memory with alignment checks and word-aligned block splitting,
// the handshake of the serial kinds, and the service commands of flow 0xFD.
class ChannelConnection : public BaseConnection
{
    Q_OBJECT
public:
    ChannelConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel);

    // Service requests that expect an answer wait this long (ms).
    static constexpr int kServiceTimeout = 2000;
    // Chunk of the remote file transfer loops.
    static constexpr int kFileChunk = 8192;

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

    int handshake() override;
    int ping() override;
    int panic() override;
    int reboot() override;
    int rebootToDownload() override;
    int setProfileMode(int mode) override;
    int shutdown() override;

private:
    int readBytes(quint32 address, quint8* data, int count);
    int writeBytes(quint32 address, const quint8* data, int count);
    // Sends a request and waits for its reply on flow 0xFD (or the NAK).
    int request(const QByteArray& packet, QByteArray* reply);
    // Record why a reply is not the one expected and give `code`.
    int refused(const QByteArray& reply, const QString& expected, int code = -1);
    int refusedSized(const QByteArray& reply);
    int statusCommand(quint8 code, const QByteArray& args);
    int blobCommand(quint8 code, QByteArray* data);
    int getParam(quint8 code, int id, int size, QByteArray* value);
    int setParam(quint8 code, int id, const QByteArray& value);
};

// Service commands of flow 0xFD: request builders and reply shapes.
namespace ServiceCommand {

enum Code : quint8 {
    Ping = 1,
    Panic = 2,
    Reboot = 3,
    TimerList = 9,
    PmSourceList = 10,
    ClockConstraint = 11,
    FileInfo = 12,
    ReadFileChunk = 13,
    WriteFileChunk = 14,
    RemoveFile = 15,
    ListDir = 16,
    Mkdir = 17,
    Rmdir = 18,
    Mkpath = 19,
    Rmpath = 20,
    RenameFile = 21,
    FlashImgGetParam = 22,
    FlashImgSetParam = 23,
    FileImgGetParam = 24,
    FileImgSetParam = 25,
    NBTimerList = 26,
    SXTimerList = 27,
    ListPartitions = 28,
    ProfileMode = 29,
};

// 0xAD, length, 0xFD, code, args, checksum.
QByteArray build(quint8 code, const QByteArray& args = QByteArray());
// The UTF-8 bytes of the path and a 0 byte.
QByteArray pathBytes(const QString& path);
// Content of a sized reply (count at 5, exactly count + 8 bytes); false
// when the reply has another shape.
bool sizedContent(const QByteArray& reply, QByteArray* content);
// Status reply: exactly 8 bytes, status 0 at offset 5.
bool statusOk(const QByteArray& reply);

}  // namespace ServiceCommand
