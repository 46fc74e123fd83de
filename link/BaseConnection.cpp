#include "BaseConnection.h"

#include "Crc32.h"

namespace {
constexpr int kUnsupported = ChannelError::Unsupported;
bool aligned4(quint32 address) { return (address & 3) == 0; }
}  // namespace

BaseConnection::BaseConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel)
    : logger(logger), channel(channel)
{
}

BaseConnection::~BaseConnection() = default;

DeviceChannel::DeviceType BaseConnection::type() const { return channel->type(); }

int BaseConnection::read8(quint32 address, quint8* val) { return channel->read8(address, val); }

int BaseConnection::readBlock(quint32 address, QByteArray* data, int size, ChannelReadProgressListener* listener)
{
    data->resize(qMax(size, 0));
    return readBlock(address, static_cast<void*>(data->data()), size, listener);
}

int BaseConnection::readi8(quint32 address, quint8* val) { return channel->readi8(address, val); }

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

int BaseConnection::readString(quint32 address, QByteArray* str, int maxSize)
{
    if (maxSize < 0)
        maxSize = 0;
    *str = QByteArray(maxSize + 1, '\0');
    return readBlock(address, static_cast<void*>(str->data()), maxSize, nullptr);
}

int BaseConnection::getFileInfo(const QString&, int*, int*, quint32*) { return kUnsupported; }
int BaseConnection::readFileChunk(const QString&, int, int, QByteArray*) { return kUnsupported; }
int BaseConnection::getFile(const QString&, QByteArray*) { return kUnsupported; }
int BaseConnection::writeFileChunk(const QString&, int, const QByteArray&) { return kUnsupported; }
int BaseConnection::putFile(const QString&, const QByteArray&) { return kUnsupported; }
int BaseConnection::removeFile(const QString&) { return kUnsupported; }
int BaseConnection::renameFile(const QString&, const QString&) { return kUnsupported; }
int BaseConnection::listPartitions(QList<PartitionInfo>*) { return kUnsupported; }
int BaseConnection::listDir(const QString&, QList<DirEntry>*) { return kUnsupported; }
int BaseConnection::mkdir(const QString&) { return kUnsupported; }
int BaseConnection::rmdir(const QString&) { return kUnsupported; }
int BaseConnection::mkpath(const QString&) { return kUnsupported; }
int BaseConnection::rmpath(const QString&) { return kUnsupported; }
int BaseConnection::flashImgGetParam(int, int, QByteArray*) { return kUnsupported; }
int BaseConnection::flashImgSetParam(int, const QByteArray&) { return kUnsupported; }
int BaseConnection::fileImgGetParam(int, int, QByteArray*) { return kUnsupported; }
int BaseConnection::fileImgSetParam(int, const QByteArray&) { return kUnsupported; }
int BaseConnection::getTimerList(QByteArray*) { return kUnsupported; }
int BaseConnection::getNBTimerList(QByteArray*) { return kUnsupported; }
int BaseConnection::getSXTimerList(QByteArray*) { return kUnsupported; }
int BaseConnection::getPmSourceList(QByteArray*) { return kUnsupported; }
int BaseConnection::getClockConstraint(QByteArray*) { return kUnsupported; }
int BaseConnection::getHeapInfo(QByteArray*) { return kUnsupported; }
int BaseConnection::getIrqInfo(QByteArray*) { return kUnsupported; }
int BaseConnection::readNv(int, QByteArray*) { return kUnsupported; }
int BaseConnection::writeNv(int, const QByteArray&) { return kUnsupported; }
int BaseConnection::ping() { return kUnsupported; }
int BaseConnection::panic() { return kUnsupported; }
int BaseConnection::reboot() { return kUnsupported; }
int BaseConnection::rebootToDownload() { return kUnsupported; }
int BaseConnection::setProfileMode(int) { return kUnsupported; }
int BaseConnection::shutdown() { return kUnsupported; }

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

int BaseConnection::getFileInChunks(const QString& path, QByteArray* data, int chunk)
{
    int mode = 0;
    int size = 0;
    quint32 crc = 0;
    int rc = getFileInfo(path, &mode, &size, &crc);
    if (rc != 0)
        return rc;
    if (!(mode & 0x8000))
        return -1;
    data->clear();
    int pos = 0;
    while (pos < size) {
        int n = qMin(size - pos, chunk);
        QByteArray piece;
        rc = readFileChunk(path, pos, n, &piece);
        if (rc != 0)
            return rc;
        if (piece.size() != n)
            return -1;
        data->append(piece);
        pos += n;
        logger.info("read remote file, %d/%d", pos, size);
    }
    quint32 local = crc32(*data);
    if (local != crc) {
        logger.warning("get remote file CRC mismatch, %s target/0x%08x local/0x%08x",
                       path.toUtf8().constData(), crc, local);
        // The data stay for inspection, but a corrupted copy is no success.
        return -1;
    }
    return 0;
}

int BaseConnection::putFileInChunks(const QString& path, const QByteArray& data, int chunk)
{
    int pos = 0;
    while (pos < data.size()) {
        int n = qMin(data.size() - pos, chunk);
        int rc = writeFileChunk(path, pos, data.mid(pos, n));
        if (rc != 0)
            return rc;
        pos += n;
        logger.info("write remote file, %d/%d", pos, data.size());
    }
    return 0;
}

ChannelReadProgressLogListener::ChannelReadProgressLogListener(const Logger& logger, const QString& pattern)
    : logger(logger), pattern(pattern)
{
    cancel = false;
    report();
}

void ChannelReadProgressLogListener::onReadProgress(int size)
{
    total += size;
    report();
}

void ChannelReadProgressLogListener::report() const
{
    if (!pattern.isEmpty())
        logger.debug(pattern.arg(total, 0, 16));
}
