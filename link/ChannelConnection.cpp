#include "ChannelConnection.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "HostMemoryProtocol.h"
#include "HostPacket.h"

#include <QtEndian>

namespace {

// The handshake's marker: the debug kinds keep 0x80 in the internal byte at 3.
constexpr quint32 kHandshakeAddress = 3;
constexpr quint8 kHandshakeValue = 0x80;
// Also named in the failure text that handshake returns.
constexpr int kHandshakeTries = 5;


}  // namespace

namespace ServiceCommand {

QByteArray build(quint8 code, const QByteArray& args)
{
    return HostMemory::packet(HostMemory::ServiceFlow, code, args);
}

// Appends the NUL the target looks for at the end of a name. For example, "a/b" gives 4 bytes.
QByteArray pathBytes(const QString& path)
{
    QByteArray b = path.toUtf8();
    b.append('\0');
    return b;
}

// A counted reply holds 5 header bytes, a 2-byte count at offset 5, the content from offset 7, and
// one checksum byte at the end. So its size must be count + 8: a count of 3 needs 11 bytes. A
// count of 0xFFFF is a refusal, never content.
bool sizedContent(const QByteArray& reply, QByteArray* content)
{
    if (reply.size() < 8)
        return false;
    const quint16 count = ByteReader::u16At(reply, 5);
    if (count == 0xFFFF || reply.size() != count + 8)
        return false;
    *content = reply.mid(7, count);
    return true;
}

// The status at offset 5 is read as a signed 16-bit value, and only 0 succeeds.
bool statusOk(const QByteArray& reply)
{
    return reply.size() == 8 && qint16(ByteReader::u16At(reply, 5)) == 0;
}

}  // namespace ServiceCommand

using namespace ServiceCommand;

ChannelConnection::ChannelConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel)
    : BaseConnection(logger, channel)
{
}

// ---- memory -------------------------------------------------------------

int ChannelConnection::read16(quint32 address, quint16* val)
{
    // An address that is not a multiple of the access size is refused before the channel is used.
    if (address & 1)
        return ChannelError::Misaligned;
    return channel->read16(address, val);
}

int ChannelConnection::read32(quint32 address, quint32* val)
{
    if (address & 3)
        return ChannelError::Misaligned;
    return channel->read32(address, val);
}

int ChannelConnection::write16(quint32 address, quint16 val)
{
    if (address & 1)
        return ChannelError::Misaligned;
    return channel->write16(address, val);
}

int ChannelConnection::write32(quint32 address, quint32 val)
{
    if (address & 3)
        return ChannelError::Misaligned;
    return channel->write32(address, val);
}

// Reads one byte per channel call and stops at the first error. The bytes before it are already
// stored in data.
int ChannelConnection::readBytes(quint32 address, quint8* data, int count)
{
    for (int i = 0; i < count; ++i) {
        int rc = channel->read8(address + quint32(i), data + i);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int ChannelConnection::writeBytes(quint32 address, const quint8* data, int count)
{
    for (int i = 0; i < count; ++i) {
        int rc = channel->write8(address + quint32(i), data[i]);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The channel sees only whole words: leading and trailing bytes go singly.
int ChannelConnection::readBlock(quint32 address, void* data, int size, ChannelReadProgressListener* listener)
{
    // A negative size is refused, while a size of 0 returns 0 without using the channel.
    if (size < 0)
        return ChannelError::BadLength;
    quint8* out = static_cast<quint8*>(data);
    // The number of bytes up to the next 4-byte boundary. For example, 0x1001 gives 3 and 0x1004
    // gives 0.
    const int lead = int((4 - (address & 3)) & 3);
    if (lead > 0 && size > 0) {
        const int n = qMin(lead, size);
        int rc = readBytes(address, out, n);
        if (rc != 0)
            return rc;
        address += quint32(n);
        out += n;
        size -= n;
        if (listener)
            listener->onReadProgress(n);
    }
    // For example, 10 bytes at 0x1001 become 3 single bytes at 0x1001, then a 4-byte block at
    // 0x1004, then 3 single bytes at 0x1008.
    const int tail = size % 4;
    const int middle = size - tail;
    if (middle > 0) {
        // The channel reports progress for the middle part itself, because the listener is passed
        // on to it.
        int rc = channel->readBlock(address, out, middle, listener);
        if (rc != 0)
            return rc;
        address += quint32(middle);
        out += middle;
    }
    if (tail > 0) {
        int rc = readBytes(address, out, tail);
        if (rc != 0)
            return rc;
        if (listener)
            listener->onReadProgress(tail);
    }
    return 0;
}

int ChannelConnection::writeBlock(quint32 address, const void* data, int size)
{
    if (size < 0)
        return ChannelError::BadLength;
    const quint8* in = static_cast<const quint8*>(data);
    // Splits the block the same way readBlock does, but reports no progress.
    const int lead = int((4 - (address & 3)) & 3);
    if (lead > 0 && size > 0) {
        const int n = qMin(lead, size);
        int rc = writeBytes(address, in, n);
        if (rc != 0)
            return rc;
        address += quint32(n);
        in += n;
        size -= n;
    }
    const int tail = size % 4;
    const int middle = size - tail;
    if (middle > 0) {
        int rc = channel->writeBlock(address, in, middle);
        if (rc != 0)
            return rc;
        address += quint32(middle);
        in += middle;
    }
    if (tail > 0)
        return writeBytes(address, in, tail);
    return 0;
}

// ---- handshake ----------------------------------------------------------

int ChannelConnection::handshake()
{
    // What the last try met, for the factory's line: no answer at all, or
    // an answer that was not the one expected.
    QString cause;
    // Only the last failed try sets cause. A cause left empty, as after a timeout, yields the "no
    // answer" text.
    switch (type()) {
    case DeviceChannel::Uart:
        for (int i = 0; i < kHandshakeTries; ++i) {
            const int rc = ping();
            if (rc == 0)
                return 0;
            cause = rc == ChannelError::Timeout ? QString() : failureCause(rc);
        }
        break;
    case DeviceChannel::DebugHost:
    case DeviceChannel::DebugUart:
        for (int i = 0; i < kHandshakeTries; ++i) {
            quint8 v = 0;
            const int rc = readi8(kHandshakeAddress, &v);
            if (rc == 0 && v == kHandshakeValue)
                return 0;
            if (rc == 0)
                cause = QStringLiteral("the target's link byte %1 reads 0x%2, 0x%3 expected")
                            .arg(kHandshakeAddress)
                            .arg(v, 2, 16, QChar('0'))
                            .arg(kHandshakeValue, 2, 16, QChar('0'));
            else
                cause = rc == ChannelError::Timeout ? QString() : codeWords(rc);
            // A target that lost the marker is woken by a break and re-marked.
            channel->comBreak();
            // The result of the rewrite is not checked; the next try reads the marker back.
            writei8(kHandshakeAddress, kHandshakeValue);
        }
        break;
    // Every other channel type counts as handshaken without any exchange.
    default:
        return 0;
    }
    if (cause.isEmpty())
        return fail(-1, QStringLiteral("no answer from the target after %1 tries").arg(kHandshakeTries));
    return fail(-1, QStringLiteral("%1 (%2 tries)").arg(cause).arg(kHandshakeTries));
}

// ---- service commands ---------------------------------------------------

// Every reply kind carries the packet checksum; a reply that fails it is
// no answer, whatever its shape.
int ChannelConnection::request(const QByteArray& packet, QByteArray* reply)
{
    // The failure text of an earlier call is cleared, so it cannot be reported for this one.
    clearFailure();
    reply->clear();
    // An empty packet is treated as a request that could not be built.
    if (packet.isEmpty())
        return fail(-1, QStringLiteral("the request does not fit a packet"));
    const int rc = channel->sendPacketWithAck(packet, reply, kServiceTimeout);
    if (rc == ChannelError::Timeout)
        return fail(rc, QStringLiteral("no answer from the target within %1 ms").arg(kServiceTimeout));
    // Channel errors other than Timeout are returned without a failure text.
    if (rc != 0)
        return rc;
    // The last byte must equal hostPacketChecksum of the whole reply.
    if (reply->isEmpty() || quint8(reply->at(reply->size() - 1)) != hostPacketChecksum(*reply)) {
        reply->clear();
        return fail(ChannelError::BadChecksum, codeWords(ChannelError::BadChecksum));
    }
    return 0;
}

// An 8-byte reply where another was due is the target's status reply: its
// refusal, with the status it chose.
int ChannelConnection::refused(const QByteArray& reply, const QString& expected, int code)
{
    // The NAK is checked first, then an 8-byte status read as signed, and otherwise the reply's
    // size is reported against the expected one.
    if (isHostNak(reply))
        return fail(code, QStringLiteral("the target does not serve this request"));
    if (reply.size() == 8)
        return fail(code, QStringLiteral("the target answered %1").arg(qint16(ByteReader::u16At(reply, 5))));
    return fail(code, QStringLiteral("the target's reply has %1 bytes, %2 expected").arg(reply.size()).arg(expected));
}

int ChannelConnection::statusCommand(quint8 code, const QByteArray& args)
{
    QByteArray reply;
    int rc = request(build(code, args), &reply);
    if (rc != 0)
        return rc;
    return statusOk(reply) ? 0 : refused(reply, QStringLiteral("8"));
}

int ChannelConnection::blobCommand(quint8 code, QByteArray* data)
{
    QByteArray reply;
    int rc = request(build(code), &reply);
    if (rc != 0)
        return rc;
    if (isHostNak(reply))
        return refused(reply, QString(), ChannelError::Unsupported);
    *data = reply.size() >= 6 ? reply.mid(5, reply.size() - 6) : QByteArray();
    return 0;
}

int ChannelConnection::ping()
{
    // DebugHost links answer no ping.
    if (type() == DeviceChannel::DebugHost)
        return ChannelError::Unsupported;
    const QByteArray packet = build(Ping, QByteArray(2, '\0'));
    QByteArray reply;
    int rc = request(packet, &reply);
    if (rc != 0)
        return rc;
    // The target proves it is alive by sending back the exact same packet.
    if (reply == packet)
        return 0;
    if (isHostNak(reply))
        return refused(reply, QString());
    return fail(-1, QStringLiteral("the target's answer to the ping is not its echo"));
}

// These commands are sent without waiting for any reply. The three reboot variants share the
// Reboot code and differ only in their two argument bytes.
int ChannelConnection::panic() { return sendPacket(build(Panic)); }
int ChannelConnection::reboot() { return sendPacket(build(Reboot, QByteArray(2, '\0'))); }
int ChannelConnection::rebootToDownload() { return sendPacket(build(Reboot, QByteArray("DR"))); }
int ChannelConnection::shutdown() { return sendPacket(build(Reboot, QByteArray("FO"))); }

int ChannelConnection::setProfileMode(int mode)
{
    QByteArray args;
    // Only the low 8 bits of mode are sent, followed by a zero byte.
    args.append(char(quint8(mode)));
    args.append('\0');
    return sendPacket(build(ProfileMode, args));
}

int ChannelConnection::getTimerList(QByteArray* data) { return blobCommand(TimerList, data); }
int ChannelConnection::getNBTimerList(QByteArray* data) { return blobCommand(NBTimerList, data); }
int ChannelConnection::getSXTimerList(QByteArray* data) { return blobCommand(SXTimerList, data); }
int ChannelConnection::getPmSourceList(QByteArray* data) { return blobCommand(PmSourceList, data); }
int ChannelConnection::getClockConstraint(QByteArray* data) { return blobCommand(ClockConstraint, data); }

int ChannelConnection::getFileInfo(const QString& path, int* mode, int* size, quint32* crc)
{
    QByteArray reply;
    int rc = request(build(FileInfo, pathBytes(path)), &reply);
    if (rc != 0)
        return rc;
    // 18 bytes: the 5 header bytes, then mode at 5, size at 9, crc at 13, and the checksum at 17.
    if (reply.size() != 18)
        return refused(reply, QStringLiteral("18"));
    *mode = int(ByteReader::u32At(reply, 5));
    *size = int(ByteReader::u32At(reply, 9));
    *crc = ByteReader::u32At(reply, 13);
    return 0;
}

// A sized reply that is not one: the status reply of a refusal (a count
// of 0xFFFF reads as -1), the NAK, or a length that does not add up.
int ChannelConnection::refusedSized(const QByteArray& reply)
{
    // A reply shorter than 7 bytes cannot hold the count at offset 5.
    if (isHostNak(reply) || reply.size() < 7)
        return refused(reply, QStringLiteral("at least 8"));
    const quint16 count = ByteReader::u16At(reply, 5);
    // A count of 0xFFFF, or an 8-byte reply, is a status refusal, reported as a signed value.
    if (count == 0xFFFF || reply.size() == 8)
        return fail(-1, QStringLiteral("the target answered %1").arg(qint16(count)));
    return fail(-1,
                QStringLiteral("the target's reply has %1 bytes, its count says %2").arg(reply.size()).arg(count + 8));
}

int ChannelConnection::readFileChunk(const QString& path, int offset, int size, QByteArray* data)
{
    // The size must fit the 16-bit field that precedes the path.
    if (size < 0 || size > 0xFFFF)
        return doesNotFit(QStringLiteral("a chunk of %1 bytes").arg(size), 0xFFFF);
    // The arguments are offset (4 bytes), size (2 bytes) and the NUL-terminated path. For example,
    // offset 4096, size 512 and path "/a" give 9 bytes.
    QByteArray args;
    ByteWriter::appendU32(args, quint32(offset));
    ByteWriter::appendU16(args, quint16(size));
    args.append(pathBytes(path));
    QByteArray reply;
    int rc = request(build(ReadFileChunk, args), &reply);
    if (rc != 0)
        return rc;
    return sizedContent(reply, data) ? 0 : refusedSized(reply);
}

int ChannelConnection::writeFileChunk(const QString& path, int offset, const QByteArray& data)
{
    // The length field is 16 bits; a longer chunk cannot be described.
    if (data.size() > 0xFFFF)
        return doesNotFit(QStringLiteral("a chunk of %1 bytes").arg(data.size()), 0xFFFF);
    QByteArray args;
    ByteWriter::appendU32(args, quint32(offset));
    ByteWriter::appendU16(args, quint16(data.size()));
    args.append(pathBytes(path));
    // The data follows the path's NUL, and the target answers with a status reply.
    args.append(data);
    return statusCommand(WriteFileChunk, args);
}

int ChannelConnection::getFile(const QString& path, QByteArray* data)
{
    // Transfers the file in requests of at most kFileChunk bytes each.
    return getFileInChunks(path, data, kFileChunk);
}

int ChannelConnection::putFile(const QString& path, const QByteArray& data)
{
    return putFileInChunks(path, data, kFileChunk);
}

int ChannelConnection::removeFile(const QString& path) { return statusCommand(RemoveFile, pathBytes(path)); }
int ChannelConnection::mkdir(const QString& path) { return statusCommand(Mkdir, pathBytes(path)); }
int ChannelConnection::rmdir(const QString& path) { return statusCommand(Rmdir, pathBytes(path)); }
int ChannelConnection::mkpath(const QString& path) { return statusCommand(Mkpath, pathBytes(path)); }
int ChannelConnection::rmpath(const QString& path) { return statusCommand(Rmpath, pathBytes(path)); }

int ChannelConnection::renameFile(const QString& from, const QString& to)
{
    // The two NUL-terminated paths are sent back to back.
    return statusCommand(RenameFile, pathBytes(from) + pathBytes(to));
}

int ChannelConnection::listDir(const QString& path, QList<DirEntry>* list)
{
    QByteArray reply;
    int rc = request(build(ListDir, pathBytes(path)), &reply);
    if (rc != 0)
        return rc;
    QByteArray content;
    if (!sizedContent(reply, &content))
        return refusedSized(reply);
    // The list is cleared only once the reply's shape has passed. If an entry is cut short, the
    // list keeps the entries read before it.
    list->clear();
    int pos = 0;
    // Each entry is mode (4 bytes), size (4 bytes) and a NUL-terminated name. Eight trailing bytes
    // or fewer are ignored. For example, an entry named "ab" takes 11 bytes.
    while (content.size() - pos > 8) {
        // The search for the NUL starts after the 8 fixed bytes, so a zero byte inside mode or
        // size does not end the name.
        const int nul = content.indexOf('\0', pos + 8);
        if (nul < 0)
            return fail(-1, QStringLiteral("the target's listing ends inside an entry"));
        DirEntry e;
        e.mode = ByteReader::u32At(content, pos);
        e.size = ByteReader::u32At(content, pos + 4);
        e.name = QString::fromUtf8(content.constData() + pos + 8, nul - pos - 8);
        list->append(e);
        pos = nul + 1;
    }
    return 0;
}

int ChannelConnection::listPartitions(QList<PartitionInfo>* list)
{
    QByteArray reply;
    int rc = request(build(ListPartitions), &reply);
    if (rc != 0)
        return rc;
    // A NAK here means the target lacks the command, so it is reported as Unsupported.
    if (isHostNak(reply))
        return refused(reply, QString(), ChannelError::Unsupported);
    QByteArray content;
    if (!sizedContent(reply, &content))
        return refusedSized(reply);
    list->clear();
    int pos = 0;
    // Each entry is a NUL-terminated name followed by five 4-byte fields. For example, "data"
    // takes 5 + 20 = 25 bytes, and pos moves past the NUL and 20 bytes.
    while (content.size() - pos > 20) {
        const int nul = content.indexOf('\0', pos);
        if (nul < 0 || content.size() - (nul + 1) < 20)
            return fail(-1, QStringLiteral("the target's listing ends inside an entry"));
        PartitionInfo p;
        p.name = QString::fromUtf8(content.constData() + pos, nul - pos);
        p.f_bsize = int(ByteReader::u32At(content, nul + 1));
        p.f_blocks = int(ByteReader::u32At(content, nul + 5));
        p.f_bfree = int(ByteReader::u32At(content, nul + 9));
        p.f_bavail = int(ByteReader::u32At(content, nul + 13));
        p.f_flag = int(ByteReader::u32At(content, nul + 17));
        list->append(p);
        pos = nul + 21;
    }
    return 0;
}

int ChannelConnection::getParam(quint8 code, int id, int size, QByteArray* value)
{
    // For example, a size of 65527 is accepted and 65528 is refused.
    if (size < 0 || size > 0xFFFF - 8)
        return doesNotFit(QStringLiteral("a size of %1").arg(size), 0xFFFF - 8);
    QByteArray args;
    // Here the size comes before the id, the reverse of the order used in the file chunk requests.
    ByteWriter::appendU16(args, quint16(size));
    ByteWriter::appendU32(args, quint32(id));
    QByteArray reply;
    int rc = request(build(code, args), &reply);
    if (rc != 0)
        return rc;
    QByteArray content;
    if (!sizedContent(reply, &content))
        return refusedSized(reply);
    // The target must return exactly the number of bytes asked for.
    if (content.size() != size)
        return fail(-1, QStringLiteral("the target sent %1 bytes, %2 asked for").arg(content.size()).arg(size));
    *value = content;
    return 0;
}

int ChannelConnection::setParam(quint8 code, int id, const QByteArray& value)
{
    if (value.size() > 0xFFFF)
        return doesNotFit(QStringLiteral("a value of %1 bytes").arg(value.size()), 0xFFFF);
    QByteArray args;
    ByteWriter::appendU16(args, quint16(value.size()));
    ByteWriter::appendU32(args, quint32(id));
    args.append(value);
    QByteArray reply;
    int rc = request(build(code, args), &reply);
    if (rc != 0)
        return rc;
    // Success is an 8-byte reply that echoes the length. For a 10-byte value, an echo of 10
    // succeeds, 4 gives "took 4 of the 10", and 0xFFFF falls through to refused.
    if (reply.size() == 8 && ByteReader::u16At(reply, 5) == quint16(value.size()))
        return 0;
    // The target echoes the length it stored; 0xFFFF is its refusal.
    if (reply.size() == 8 && ByteReader::u16At(reply, 5) != 0xFFFF)
        return fail(-1, QStringLiteral("the target took %1 of the %2 bytes")
                            .arg(ByteReader::u16At(reply, 5))
                            .arg(value.size()));
    return refused(reply, QStringLiteral("8"));
}

// The flash and file image variants differ only in the command code passed to getParam or
// setParam.
int ChannelConnection::flashImgGetParam(int id, int size, QByteArray* value)
{
    return getParam(FlashImgGetParam, id, size, value);
}

int ChannelConnection::flashImgSetParam(int id, const QByteArray& value)
{
    return setParam(FlashImgSetParam, id, value);
}

int ChannelConnection::fileImgGetParam(int id, int size, QByteArray* value)
{
    return getParam(FileImgGetParam, id, size, value);
}

int ChannelConnection::fileImgSetParam(int id, const QByteArray& value)
{
    return setParam(FileImgSetParam, id, value);
}
