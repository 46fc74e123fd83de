/*
 * Gives every link connection its shared behaviour. Plain memory calls pass straight to the
 * DeviceChannel, and the special accesses first check 4-byte alignment and length. Each file,
 * parameter, info and system request answers Unsupported through notCarried until a derived class
 * overrides it. A failure keeps a cause string that fail() sets and failureCause() reads. The
 * chunked file loops clear that string when they start and wrap each inner cause with its size and
 * offset. The QByteArray overloads size or wrap their buffer, then call the pointer overloads.
 */
#include "BaseConnection.h"

#include "Crc32.h"

namespace {
constexpr int kUnsupported = ChannelError::Unsupported;
// Tests the low two bits: 0x1004 passes, 0x1006 does not.
bool aligned4(quint32 address) { return (address & 3) == 0; }
}  // namespace

BaseConnection::BaseConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel)
    : logger(logger), channel(channel)
{
}

BaseConnection::~BaseConnection() = default;

DeviceChannel::DeviceType BaseConnection::type() const { return channel->type(); }

// Returns the code unchanged, so a caller can write `return fail(...)` and still hand its code up.
int BaseConnection::fail(int code, const QString& cause)
{
    failure = cause;
    return code;
}

// Heap and IRQ tables and NV items travel only in the diag links' packets.
int BaseConnection::notCarried(const char* what)
{
    // The channel is checked first because type() dereferences it. Without a channel the text
    // falls back to "this link".
    const QString link = channel ? linkOption(type()) : QStringLiteral("this link");
    // Without a name the message is generic. With one, it also names the two links that do carry
    // the request.
    if (!what)
        return fail(kUnsupported, QStringLiteral("%1 does not carry this request").arg(link));
    return fail(kUnsupported,
                QStringLiteral("%1 does not carry %2; --diagport and --channelserver do").arg(link, what));
}

int BaseConnection::doesNotFit(const QString& what, qint64 most)
{
    return fail(-1, QStringLiteral("%1 does not fit a request (at most %2)").arg(what).arg(most));
}

// The order is: a recorded cause, then the link-specific text for Unsupported, then the generic
// words for the code.
QString BaseConnection::failureCause(int code) const
{
    if (!failure.isEmpty())
        return failure;
    if (code == kUnsupported && channel)
        return QStringLiteral("%1 does not carry this request").arg(linkOption(type()));
    return codeWords(code);
}

// Turns a code into words. Timeout gives "no answer from the target in time", and a code with no
// case, such as 7, gives "error 7".
QString BaseConnection::codeWords(int code)
{
    switch (code) {
    case ChannelError::Unsupported: return QStringLiteral("the link does not carry this request");
    case ChannelError::Misaligned: return QStringLiteral("the address is not aligned to the access size");
    case ChannelError::BadLength: return QStringLiteral("the size is not a multiple of 4");
    case ChannelError::NotOpen: return QStringLiteral("the link is closed");
    case ChannelError::Timeout: return QStringLiteral("no answer from the target in time");
    case ChannelError::BadChecksum: return QStringLiteral("the target's reply failed its checksum");
    case ChannelError::BadReply: return QStringLiteral("the target's reply was damaged on the way");
    case ChannelError::Unmapped: return QStringLiteral("the offline image holds no memory there");
    case ChannelError::Cancelled: return QStringLiteral("cancelled");
    case ChannelError::RegisterFailed: return QStringLiteral("the channel server refused the registration");
    case -1: return QStringLiteral("the target's reply has the wrong shape");
    default: return QStringLiteral("error %1").arg(code);
    }
}

// Any kind outside the listed cases falls through to "this link".
QString BaseConnection::linkOption(DeviceChannel::DeviceType kind)
{
    switch (kind) {
    case DeviceChannel::DebugHost: return QStringLiteral("--debughost");
    case DeviceChannel::DebugUart: return QStringLiteral("--debuguart");
    case DeviceChannel::Uart: return QStringLiteral("--uart");
    case DeviceChannel::Brelink: return QStringLiteral("--brelink");
    case DeviceChannel::Simulate: return QStringLiteral("--cmm");
    case DeviceChannel::Diag: return QStringLiteral("--diagport");
    case DeviceChannel::ChannelServer: return QStringLiteral("--channelserver");
    }
    return QStringLiteral("this link");
}

int BaseConnection::read8(quint32 address, quint8* val) { return channel->read8(address, val); }

int BaseConnection::readBlock(quint32 address, QByteArray* data, int size, ChannelReadProgressListener* listener)
{
    // A negative size gives an empty array, but the negative size is still passed on to the
    // pointer overload.
    data->resize(qMax(size, 0));
    return readBlock(address, static_cast<void*>(data->data()), size, listener);
}

int BaseConnection::readi8(quint32 address, quint8* val) { return channel->readi8(address, val); }

// Unlike read8 and readi8, the special accesses refuse unaligned addresses before the channel sees
// them.
int BaseConnection::readSpecial32(quint32 address, quint32* val)
{
    if (!aligned4(address))
        return ChannelError::Misaligned;
    return channel->readSpecial32(address, val);
}

int BaseConnection::readSpecialBlock(quint32 address, QByteArray* data, int size,
                                     ChannelReadProgressListener* listener)
{
    data->resize(qMax(size, 0));
    return readSpecialBlock(address, static_cast<void*>(data->data()), size, listener);
}

// Alignment is checked before length, so address 0x1002 with size 6 reports Misaligned, not
// BadLength.
int BaseConnection::readSpecialBlock(quint32 address, void* data, int size, ChannelReadProgressListener* listener)
{
    if (!aligned4(address))
        return ChannelError::Misaligned;
    if (size % 4 != 0)
        return ChannelError::BadLength;
    return channel->readSpecialBlock(address, data, size, listener);
}

int BaseConnection::write8(quint32 address, quint8 val) { return channel->write8(address, val); }

int BaseConnection::writeBlock(quint32 address, const QByteArray& data)
{
    return writeBlock(address, static_cast<const void*>(data.constData()), data.size());
}

int BaseConnection::writei8(quint32 address, quint8 val) { return channel->writei8(address, val); }

int BaseConnection::writeSpecial32(quint32 address, quint32 val)
{
    if (!aligned4(address))
        return ChannelError::Misaligned;
    return channel->writeSpecial32(address, val);
}

int BaseConnection::writeSpecialBlock(quint32 address, const QByteArray& data)
{
    return writeSpecialBlock(address, static_cast<const void*>(data.constData()), data.size());
}

int BaseConnection::writeSpecialBlock(quint32 address, const void* data, int size)
{
    if (!aligned4(address))
        return ChannelError::Misaligned;
    if (size % 4 != 0)
        return ChannelError::BadLength;
    return channel->writeSpecialBlock(address, data, size);
}

// The buffer is maxSize + 1 zero bytes, but only maxSize are read, so the last byte stays a
// terminator. A negative maxSize becomes 0: a one-byte buffer and a zero-length read.
int BaseConnection::readString(quint32 address, QByteArray* str, int maxSize)
{
    if (maxSize < 0)
        maxSize = 0;
    *str = QByteArray(maxSize + 1, '\0');
    return readBlock(address, static_cast<void*>(str->data()), maxSize, nullptr);
}

// Each default records a generic "does not carry" cause and returns Unsupported.
int BaseConnection::getFileInfo(const QString&, int*, int*, quint32*) { return notCarried(); }
int BaseConnection::readFileChunk(const QString&, int, int, QByteArray*) { return notCarried(); }
int BaseConnection::getFile(const QString&, QByteArray*) { return notCarried(); }
int BaseConnection::writeFileChunk(const QString&, int, const QByteArray&) { return notCarried(); }
int BaseConnection::putFile(const QString&, const QByteArray&) { return notCarried(); }
int BaseConnection::removeFile(const QString&) { return notCarried(); }
int BaseConnection::renameFile(const QString&, const QString&) { return notCarried(); }
int BaseConnection::listPartitions(QList<PartitionInfo>*) { return notCarried(); }
int BaseConnection::listDir(const QString&, QList<DirEntry>*) { return notCarried(); }
int BaseConnection::mkdir(const QString&) { return notCarried(); }
int BaseConnection::rmdir(const QString&) { return notCarried(); }
int BaseConnection::mkpath(const QString&) { return notCarried(); }
int BaseConnection::rmpath(const QString&) { return notCarried(); }
int BaseConnection::flashImgGetParam(int, int, QByteArray*) { return notCarried(); }
int BaseConnection::flashImgSetParam(int, const QByteArray&) { return notCarried(); }
int BaseConnection::fileImgGetParam(int, int, QByteArray*) { return notCarried(); }
int BaseConnection::fileImgSetParam(int, const QByteArray&) { return notCarried(); }
int BaseConnection::getTimerList(QByteArray*) { return notCarried(); }
int BaseConnection::getNBTimerList(QByteArray*) { return notCarried(); }
int BaseConnection::getSXTimerList(QByteArray*) { return notCarried(); }
int BaseConnection::getPmSourceList(QByteArray*) { return notCarried(); }
int BaseConnection::getClockConstraint(QByteArray*) { return notCarried(); }
// These name the missing request, so the message can point to the links that carry it.
int BaseConnection::getHeapInfo(QByteArray*) { return notCarried("heap info"); }
int BaseConnection::getIrqInfo(QByteArray*) { return notCarried("irq info"); }
int BaseConnection::readNv(int, QByteArray*) { return notCarried("NV items"); }
int BaseConnection::writeNv(int, const QByteArray&) { return notCarried("NV items"); }
int BaseConnection::ping() { return notCarried(); }
int BaseConnection::panic() { return notCarried(); }
int BaseConnection::reboot() { return notCarried(); }
int BaseConnection::rebootToDownload() { return notCarried(); }
int BaseConnection::setProfileMode(int) { return notCarried(); }
int BaseConnection::shutdown() { return notCarried(); }

// The size is checked before anything reaches the channel. maxPacketSize() is virtual, so a link
// may allow more or less than 8224 bytes.
int BaseConnection::sendPacket(const QByteArray& packet)
{
    if (packet.size() > maxPacketSize())
        return -1;
    return channel->sendPacket(packet);
}

int BaseConnection::sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout)
{
    if (packet.size() > maxPacketSize())
        return -1;
    return channel->sendPacketWithAck(packet, response, timeout);
}

// Asks getFileInfo for the mode, size and CRC, then reads the file in chunks and compares the CRC
// of what it read with the target's value. Returns 0 only when every step succeeds.
int BaseConnection::getFileInChunks(const QString& path, QByteArray* data, int chunk)
{
    int mode = 0;
    int size = 0;
    quint32 crc = 0;
    clearFailure();
    int rc = getFileInfo(path, &mode, &size, &crc);
    if (rc != 0)
        return rc;
    // Bit 0x8000 marks a regular file. A mode of 0x41ed lacks it, so the request fails with "mode
    // 0x41ed".
    if (!(mode & 0x8000))
        return fail(-1, QStringLiteral("not a regular file (mode 0x%1)").arg(quint32(mode), 0, 16));
    data->clear();
    int pos = 0;
    // A size of 0 skips the loop, and the empty data is still checked against the target's CRC.
    while (pos < size) {
        // chunk must be positive, or pos never advances. With size 10000 and chunk 4096, the reads
        // are 4096, 4096 and 1808 bytes.
        int n = qMin(size - pos, chunk);
        QByteArray piece;
        rc = readFileChunk(path, pos, n, &piece);
        if (rc != 0)
            return fail(rc, QStringLiteral("%1, reading %2 bytes at offset %3").arg(failureCause(rc)).arg(n).arg(pos));
        // A piece of any other length is refused, because appending it would put later chunks at
        // the wrong offsets.
        if (piece.size() != n)
            return fail(-1, QStringLiteral("the target sent %1 bytes at offset %2, %3 asked for")
                                .arg(piece.size()).arg(pos).arg(n));
        data->append(piece);
        pos += n;
        logger.info("read remote file, %d/%d", pos, size);
    }
    quint32 local = crc32(*data);
    if (local != crc) {
        logger.warning("get remote file CRC mismatch, %s target/0x%08x local/0x%08x",
                       path.toUtf8().constData(), crc, local);
        // The data stay for inspection, but a corrupted copy is no success.
        return fail(-1, QStringLiteral("the CRC-32 of the bytes read differs from the target's"));
    }
    return 0;
}

// Sends data in pieces of at most chunk bytes at increasing offsets and stops at the first failed
// write. Empty data makes no writeFileChunk call and returns 0.
int BaseConnection::putFileInChunks(const QString& path, const QByteArray& data, int chunk)
{
    clearFailure();
    int pos = 0;
    while (pos < data.size()) {
        int n = qMin(data.size() - pos, chunk);
        int rc = writeFileChunk(path, pos, data.mid(pos, n));
        if (rc != 0)
            return fail(rc, QStringLiteral("%1, writing %2 bytes at offset %3").arg(failureCause(rc)).arg(n).arg(pos));
        pos += n;
        logger.info("write remote file, %d/%d", pos, data.size());
    }
    return 0;
}

ChannelReadProgressLogListener::ChannelReadProgressLogListener(const Logger& logger, const QString& pattern)
    : logger(logger), pattern(pattern)
{
    // Logs once at construction with a total of 0, before any progress arrives.
    cancel = false;
    report();
}

void ChannelReadProgressLogListener::onReadProgress(int size)
{
    // size is the number of bytes in this step, added to the running total.
    total += size;
    report();
}

// An empty pattern silences logging. Otherwise %1 gets the total in hex, so 4096 logs as "1000".
void ChannelReadProgressLogListener::report() const
{
    if (!pattern.isEmpty())
        logger.debug(pattern.arg(total, 0, 16));
}
