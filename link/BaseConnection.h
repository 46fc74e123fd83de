#pragma once

#include "DeviceChannel.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>

// Element of BaseConnection::listPartitions.
struct PartitionInfo
{
    int f_bsize = 0;
    int f_blocks = 0;
    int f_bfree = 0;
    int f_bavail = 0;
    int f_flag = 0;
    QString name;
};

// Element of BaseConnection::listDir; bit 0x8000 of mode marks a regular file.
struct DirEntry
{
    quint32 mode = 0;
    quint32 size = 0;
    QString name;
};

// The remote command API: every remote command and work object reaches the
// target through it. Operations return 0, a ChannelError, or -1 for a
// refused packet or a reply of the wrong shape; values come back through
// pointers and are meaningful only on 0.
//
// Derived classes implement the pure memory operations and the handshake,
// and override what their link offers; everything else answers -8000.
// The alignment-checked one-byte, i8 and special operations are shared.
// Note: overriding one form of an overloaded operation (readBlock,
// writeBlock, readSpecialBlock, writeSpecialBlock) hides the other form;
// derived classes add `using BaseConnection::readBlock;` and so on.
class BaseConnection : public QObject, public ChannelEventListener, public ChannelPacketListener
{
    Q_OBJECT
public:
    BaseConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel);
    ~BaseConnection() override;

    DeviceChannel::DeviceType type() const;
    const QSharedPointer<DeviceChannel>& deviceChannel() const { return channel; }

    // Memory.
    virtual int read8(quint32 address, quint8* val);
    virtual int read16(quint32 address, quint16* val) = 0;
    virtual int read32(quint32 address, quint32* val) = 0;
    // Resizes data to size first, also when the read then fails.
    virtual int readBlock(quint32 address, QByteArray* data, int size,
                          ChannelReadProgressListener* listener = nullptr);
    virtual int readBlock(quint32 address, void* data, int size, ChannelReadProgressListener* listener) = 0;
    virtual int readi8(quint32 address, quint8* val);
    virtual int readSpecial32(quint32 address, quint32* val);
    virtual int readSpecialBlock(quint32 address, QByteArray* data, int size,
                                 ChannelReadProgressListener* listener = nullptr);
    virtual int readSpecialBlock(quint32 address, void* data, int size, ChannelReadProgressListener* listener);
    virtual int write8(quint32 address, quint8 val);
    virtual int write16(quint32 address, quint16 val) = 0;
    virtual int write32(quint32 address, quint32 val) = 0;
    virtual int writeBlock(quint32 address, const QByteArray& data);
    virtual int writeBlock(quint32 address, const void* data, int size) = 0;
    virtual int writei8(quint32 address, quint8 val);
    virtual int writeSpecial32(quint32 address, quint32 val);
    virtual int writeSpecialBlock(quint32 address, const QByteArray& data);
    virtual int writeSpecialBlock(quint32 address, const void* data, int size);
    // str becomes maxSize + 1 bytes, the last always 0.
    virtual int readString(quint32 address, QByteArray* str, int maxSize);

    // Remote files.
    virtual int getFileInfo(const QString& path, int* mode, int* size, quint32* crc);
    virtual int readFileChunk(const QString& path, int offset, int size, QByteArray* data);
    // A copy whose CRC-32 differs from the target's is logged and fails.
    virtual int getFile(const QString& path, QByteArray* data);
    virtual int writeFileChunk(const QString& path, int offset, const QByteArray& data);
    virtual int putFile(const QString& path, const QByteArray& data);
    virtual int removeFile(const QString& path);
    virtual int renameFile(const QString& from, const QString& to);
    virtual int listPartitions(QList<PartitionInfo>* list);
    virtual int listDir(const QString& path, QList<DirEntry>* list);
    virtual int mkdir(const QString& path);
    virtual int rmdir(const QString& path);
    virtual int mkpath(const QString& path);
    virtual int rmpath(const QString& path);

    // App-image parameters.
    virtual int flashImgGetParam(int id, int size, QByteArray* value);
    virtual int flashImgSetParam(int id, const QByteArray& value);
    virtual int fileImgGetParam(int id, int size, QByteArray* value);
    virtual int fileImgSetParam(int id, const QByteArray& value);

    // Information blobs and NV items.
    virtual int getTimerList(QByteArray* data);
    virtual int getNBTimerList(QByteArray* data);
    virtual int getSXTimerList(QByteArray* data);
    virtual int getPmSourceList(QByteArray* data);
    virtual int getClockConstraint(QByteArray* data);
    virtual int getHeapInfo(QByteArray* data);
    virtual int getIrqInfo(QByteArray* data);
    virtual int readNv(int id, QByteArray* data);
    virtual int writeNv(int id, const QByteArray& data);

    // System requests. The factory runs handshake once before handing the
    // connection out.
    virtual int handshake() = 0;
    virtual int ping();
    virtual int panic();
    virtual int reboot();
    virtual int rebootToDownload();
    virtual int setProfileMode(int mode);  // 0 normal, 1 stop when the profile buffer is full
    virtual int shutdown();

    // Raw packets; -1 without sending when longer than maxPacketSize().
    virtual int sendPacket(const QByteArray& packet);
    virtual int sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout);

    // Connections never register with their channel.
    void onHostEvent(qint64, quint32) override {}
    void onPacket(qint64, const QByteArray&) override {}

    // Why the last failed request failed, in words for the line a command
    // prints ahead of its own failure message ("the target answered -2").
    // Each request clears it when it starts; empty when the reply told no
    // more than the code.
    const QString& lastFailure() const { return failure; }
    // lastFailure, or else the words for `code` (a ChannelError or -1).
    QString failureCause(int code) const;
    // The words for a code alone.
    static QString codeWords(int code);
    // The option that names the link kind: "--uart", ..., "--cmm".
    static QString linkOption(DeviceChannel::DeviceType kind);

protected:
    virtual int maxPacketSize() const { return 8224; }

    // Records why a request failed and gives `code`.
    int fail(int code, const QString& cause);
    void clearFailure() { failure.clear(); }
    // -8000 for what this link does not carry.
    int notCarried(const char* what = nullptr);
    // -1 for a request refused before it is sent: `what` ("a chunk of 70000
    // bytes") is more than its field holds.
    int doesNotFit(const QString& what, qint64 most);

    // The transfer loops of getFile and putFile with the link's chunk size;
    // they call the virtual getFileInfo, readFileChunk and writeFileChunk.
    int getFileInChunks(const QString& path, QByteArray* data, int chunk);
    int putFileInChunks(const QString& path, const QByteArray& data, int chunk);

    Logger logger;
    QSharedPointer<DeviceChannel> channel;

private:
    QString failure;
};

// Logs the running byte count of a block read at debug level: the pattern's
// %1 becomes the total in lower-case hexadecimal. Logs once on construction.
class ChannelReadProgressLogListener : public ChannelReadProgressListener
{
public:
    ChannelReadProgressLogListener(const Logger& logger, const QString& pattern);
    void onReadProgress(int size) override;

    Logger logger;
    int total = 0;
    QString pattern;

private:
    void report() const;
};
