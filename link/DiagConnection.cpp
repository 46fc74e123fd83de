/*
 * Implements the connection over a diag link on top of BaseConnection. Memory calls pass straight
 * to the channel. Every other operation is a command packet built by request, which stamps a fresh
 * sn and the total length, sends it through the channel and rejects replies whose len disagrees
 * with their size. Three reply shapes sit on top of request: statusCommand reads a signed 16-bit
 * status at offset 8, countedCommand takes a 16-bit count at offset 8 followed by exactly that
 * many bytes, and blobCommand returns all bytes after the header. NV items and parameters check
 * their own reply fields, and system commands go out through sendPacket with no reply parsed.
 */
#include "DiagConnection.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "DiagPacket.h"

#include <QtEndian>

namespace {

// Command letters of type-5 requests.
namespace Cmd {
enum : quint8 {
    Panic = 0x04,
    Shutdown = 0x40,
    Reboot = 'A',
    RebootToDownload = 'B',
    HeapInfo = 'C',
    TimerList = 'D',
    SXTimerList = 'E',
    NBTimerList = 'F',
    PmSourceList = 'G',
    ClockConstraint = 'H',
    FileInfo = 'I',
    ReadChunk = 'J',
    WriteChunk = 'K',
    Remove = 'L',
    ListDir = 'M',
    Mkdir = 'N',
    Rmdir = 'O',
    Mkpath = 'P',
    Rmpath = 'Q',
    Rename = 'R',
    Partitions = 'S',
    FlashGet = 'T',
    FlashSet = 'U',
    FileGet = 'V',
    FileSet = 'W',
    IrqInfo = 'X',
};
}

enum : quint8 { NvRead = 0, NvWrite = 1 };

// Each path is UTF-8 ended by one NUL, which is what separates it from whatever follows: the
// second path of a rename or the data of a chunk write.
void putPath(QByteArray* out, const QString& path)
{
    out->append(path.toUtf8());
    out->append('\0');
}

// The NUL-terminated name at *pos; without a NUL in range the name is empty
// and the position goes to the end.
QString nameAt(const QByteArray& bytes, qint64* pos)
{
    if (*pos >= bytes.size()) {
        return QString();
    }
    const int end = bytes.indexOf('\0', int(*pos));
    if (end < 0) {
        *pos = bytes.size();
        return QString();
    }
    // Example: bytes "ab\0c" at position 0 give end 2, the name "ab" and position 3, just past the
    // NUL.
    const QString name = QString::fromUtf8(bytes.constData() + *pos, int(end - *pos));
    *pos = end + 1;
    return name;
}

const int ReplyData = 10;  // counted replies: u16 N at 8, data from 10

}  // namespace

DiagConnection::DiagConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel)
    : BaseConnection(logger, channel)
{
}

// Memory goes to the channel as it is: the diag links read any width at any
// address.
int DiagConnection::read16(quint32 address, quint16* val) { return channel->read16(address, val); }
int DiagConnection::read32(quint32 address, quint32* val) { return channel->read32(address, val); }
int DiagConnection::readBlock(quint32 address, void* data, int size, ChannelReadProgressListener* listener)
{
    return channel->readBlock(address, data, size, listener);
}
int DiagConnection::write16(quint32 address, quint16 val) { return channel->write16(address, val); }
int DiagConnection::write32(quint32 address, quint32 val) { return channel->write32(address, val); }
int DiagConnection::writeBlock(quint32 address, const void* data, int size)
{
    return channel->writeBlock(address, data, size);
}

int DiagConnection::request(quint8 type, quint8 subcmd, const QByteArray& args, QByteArray* reply)
{
    clearFailure();
    // diagPacket supplies the header with a fresh sn; args follow it directly, and the length is
    // written only after the size check, once the packet is complete.
    QByteArray packet = diagPacket(type, subcmd) + args;
    // `len` has 16 bits: a longer request cannot be described.
    if (packet.size() > 0xFFFF)
        return fail(-1, QStringLiteral("a request of %1 bytes does not fit a packet").arg(packet.size()));
    setDiagPacketLength(&packet);
    // Requests go to the channel directly: a full file chunk with its path
    // is longer than the raw packet limit.
    const int rc = channel->sendPacketWithAck(packet, reply, kRequestTimeout);
    // A timeout gets a message of its own; any other channel failure is returned unchanged.
    if (rc == ChannelError::Timeout)
        return fail(rc, QStringLiteral("no answer from the target within %1 ms").arg(kRequestTimeout));
    if (rc != 0)
        return rc;
    // `len` is all these replies carry to check them by: one that disagrees
    // with what arrived lost or gained bytes on the way. (0 claims nothing.)
    bool whole = false;
    const DiagPacketHeader h = DiagPacketHeader::read(*reply, &whole);
    // Example: a 24-byte reply whose len says 20 fails as BadReply; a reply shorter than a header
    // leaves whole false, passes here and is left to the callers' size checks.
    if (whole && h.len != 0 && h.len != reply->size()) {
        const int size = reply->size();
        reply->clear();
        return fail(ChannelError::BadReply,
                    QStringLiteral("the target's reply has %1 bytes, its length field says %2").arg(size).arg(h.len));
    }
    return 0;
}

int DiagConnection::shortReply(const QByteArray& reply, int least)
{
    return fail(-1,
                QStringLiteral("the target's reply has %1 bytes, at least %2 expected").arg(reply.size()).arg(least));
}

int DiagConnection::statusCommand(quint8 subcmd, const QByteArray& args)
{
    QByteArray reply;
    const int rc = request(DiagType::Command, subcmd, args, &reply);
    if (rc != 0)
        return rc;
    if (reply.size() < ReplyData)
        return shortReply(reply, ReplyData);
    // The status is read as signed, so 0xFFFF is reported as -1; only 0 is success.
    const qint16 status = qint16(ByteReader::u16At(reply, 8));
    return status == 0 ? 0 : fail(-1, QStringLiteral("the target answered %1").arg(status));
}

int DiagConnection::countedCommand(quint8 subcmd, const QByteArray& args, bool refusalMarker, QByteArray* data)
{
    QByteArray reply;
    const int rc = request(DiagType::Command, subcmd, args, &reply);
    if (rc != 0)
        return rc;
    const int n = ByteReader::u16At(reply, 8);
    // The count 0xFFFF is the target's refusal: -1 as its status.
    if (refusalMarker && n == 0xFFFF)
        return fail(-1, QStringLiteral("the target answered -1"));
    if (reply.size() < ReplyData)
        return shortReply(reply, ReplyData);
    // Example: a count of 6 needs exactly 16 bytes, and 15 or 17 both fail; once that holds, the
    // data is the last n bytes.
    if (reply.size() != n + ReplyData)
        return fail(-1, QStringLiteral("the target's reply has %1 bytes, its count says %2")
                            .arg(reply.size()).arg(n + ReplyData));
    *data = reply.mid(ReplyData);
    return 0;
}

int DiagConnection::blobCommand(quint8 subcmd, QByteArray* data)
{
    QByteArray reply;
    // Blobs carry no count: all bytes after the header are the data, and an empty blob is a
    // success.
    const int rc = request(DiagType::Command, subcmd, QByteArray(), &reply);
    if (rc != 0)
        return rc;
    if (reply.size() < DiagPacketHeader::Size)
        return shortReply(reply, DiagPacketHeader::Size);
    *data = reply.mid(DiagPacketHeader::Size);
    return 0;
}

int DiagConnection::getFileInfo(const QString& path, int* mode, int* size, quint32* crc)
{
    QByteArray args;
    putPath(&args, path);
    QByteArray reply;
    const int rc = request(DiagType::Command, Cmd::FileInfo, args, &reply);
    if (rc != 0)
        return rc;
    *mode = int(ByteReader::u32At(reply, 8));
    *size = int(ByteReader::u32At(reply, 12));
    *crc = ByteReader::u32At(reply, 16);
    // A reply that ends after a 16-bit field is a status reply: the
    // target's refusal.
    if (reply.size() == ReplyData)
        return fail(-1, QStringLiteral("the target answered %1").arg(qint16(ByteReader::u16At(reply, 8))));
    if (reply.size() < 20)
        return fail(-1, QStringLiteral("the target sent no file info (a reply of %1 bytes, 20 expected)")
                            .arg(reply.size()));
    return 0;
}

// The 16-bit fields of the requests refuse what they cannot hold rather
// than ask for something else.
static bool fitsU16(int value) { return value >= 0 && value <= 0xFFFF; }

int DiagConnection::readFileChunk(const QString& path, int offset, int size, QByteArray* data)
{
    if (!fitsU16(size))
        return doesNotFit(QStringLiteral("a chunk of %1 bytes").arg(size), 0xFFFF);
    QByteArray args;
    // Arguments: u32 offset, u16 size, then the path; the reply is counted without the refusal
    // marker, so a count of 0xFFFF is taken as a length.
    ByteWriter::appendU32(args, quint32(offset));
    ByteWriter::appendU16(args, quint16(size));
    putPath(&args, path);
    return countedCommand(Cmd::ReadChunk, args, false, data);
}

int DiagConnection::getFile(const QString& path, QByteArray* data) { return getFileInChunks(path, data, kChunk); }

int DiagConnection::writeFileChunk(const QString& path, int offset, const QByteArray& data)
{
    QByteArray args;
    ByteWriter::appendU32(args, quint32(offset));
    ByteWriter::appendU16(args, quint16(data.size()));
    putPath(&args, path);
    // Layout: u32 offset, u16 data size, the path with its NUL, then the data; the reply is a
    // plain status.
    args.append(data);
    return statusCommand(Cmd::WriteChunk, args);
}

int DiagConnection::putFile(const QString& path, const QByteArray& data)
{
    return putFileInChunks(path, data, kChunk);
}

static QByteArray pathArgs(const QString& path)
{
    QByteArray args;
    putPath(&args, path);
    return args;
}

int DiagConnection::removeFile(const QString& path) { return statusCommand(Cmd::Remove, pathArgs(path)); }
int DiagConnection::mkdir(const QString& path) { return statusCommand(Cmd::Mkdir, pathArgs(path)); }
int DiagConnection::rmdir(const QString& path) { return statusCommand(Cmd::Rmdir, pathArgs(path)); }
int DiagConnection::mkpath(const QString& path) { return statusCommand(Cmd::Mkpath, pathArgs(path)); }
int DiagConnection::rmpath(const QString& path) { return statusCommand(Cmd::Rmpath, pathArgs(path)); }

int DiagConnection::renameFile(const QString& from, const QString& to)
{
    QByteArray args = pathArgs(from);
    // Both paths go back to back, each with its own NUL: first the old name, then the new.
    putPath(&args, to);
    return statusCommand(Cmd::Rename, args);
}

int DiagConnection::listDir(const QString& path, QList<DirEntry>* list)
{
    QByteArray data;
    const int rc = countedCommand(Cmd::ListDir, pathArgs(path), true, &data);
    if (rc != 0)
        return rc;
    // The list is cleared only after the command succeeded, so a failed request leaves the
    // caller's list as it was.
    list->clear();
    // Positions count from the start of the data; fields past its end read 0.
    qint64 pos = 0;
    while (pos < data.size()) {
        DirEntry entry;
        entry.mode = ByteReader::u32At(data, pos);
        entry.size = ByteReader::u32At(data, pos + 4);
        pos += 8;
        entry.name = nameAt(data, &pos);
        list->append(entry);
    }
    // Example: 4 stray bytes take pos to 8 after the fixed fields, nameAt leaves it there and 8 >
    // 4 reports the cut; a last name without a NUL instead puts pos exactly at the end and is
    // accepted with an empty name.
    return pos > data.size() ? fail(-1, QStringLiteral("the target's listing ends inside an entry")) : 0;
}

int DiagConnection::listPartitions(QList<PartitionInfo>* list)
{
    QByteArray data;
    const int rc = countedCommand(Cmd::Partitions, QByteArray(), true, &data);
    if (rc != 0)
        return rc;
    list->clear();
    qint64 pos = 0;
    while (pos < data.size()) {
        PartitionInfo info;
        // Here the name comes first and five u32 fields follow, 20 bytes in all; a name without a
        // NUL puts pos at the end, so the 20 added after it overshoot and the listing is reported
        // as cut.
        info.name = nameAt(data, &pos);
        info.f_bsize = int(ByteReader::u32At(data, pos));
        info.f_blocks = int(ByteReader::u32At(data, pos + 4));
        info.f_bfree = int(ByteReader::u32At(data, pos + 8));
        info.f_bavail = int(ByteReader::u32At(data, pos + 12));
        info.f_flag = int(ByteReader::u32At(data, pos + 16));
        pos += 20;
        list->append(info);
    }
    return pos > data.size() ? fail(-1, QStringLiteral("the target's listing ends inside an entry")) : 0;
}

int DiagConnection::getParam(quint8 subcmd, int id, int size, QByteArray* value)
{
    if (!fitsU16(size))
        return doesNotFit(QStringLiteral("a size of %1").arg(size), 0xFFFF);
    QByteArray args;
    // The u16 size goes before the u32 id, the same order setParam uses; the counted reply treats
    // 0xFFFF as a refusal.
    ByteWriter::appendU16(args, quint16(size));
    ByteWriter::appendU32(args, quint32(id));
    return countedCommand(subcmd, args, true, value);
}

// The target echoes the size of the value it stored; 0xFFFF or any other
// number is a refusal.
int DiagConnection::setParam(quint8 subcmd, int id, const QByteArray& value)
{
    QByteArray args;
    ByteWriter::appendU16(args, quint16(value.size()));
    ByteWriter::appendU32(args, quint32(id));
    args.append(value);
    QByteArray reply;
    const int rc = request(DiagType::Command, subcmd, args, &reply);
    if (rc != 0)
        return rc;
    if (reply.size() < ReplyData)
        return shortReply(reply, ReplyData);
    const quint16 took = ByteReader::u16At(reply, 8);
    // Example: storing 4 bytes succeeds only on an echo of 4; an echo of 2 reports that 2 of the 4
    // bytes were taken.
    if (took == quint16(value.size()))
        return 0;
    if (took == 0xFFFF)
        return fail(-1, QStringLiteral("the target answered -1"));
    return fail(-1, QStringLiteral("the target took %1 of the %2 bytes").arg(took).arg(value.size()));
}

int DiagConnection::flashImgGetParam(int id, int size, QByteArray* value)
{
    return getParam(Cmd::FlashGet, id, size, value);
}
int DiagConnection::flashImgSetParam(int id, const QByteArray& value) { return setParam(Cmd::FlashSet, id, value); }
int DiagConnection::fileImgGetParam(int id, int size, QByteArray* value)
{
    return getParam(Cmd::FileGet, id, size, value);
}
int DiagConnection::fileImgSetParam(int id, const QByteArray& value) { return setParam(Cmd::FileSet, id, value); }

int DiagConnection::getTimerList(QByteArray* data) { return blobCommand(Cmd::TimerList, data); }
int DiagConnection::getNBTimerList(QByteArray* data) { return blobCommand(Cmd::NBTimerList, data); }
int DiagConnection::getSXTimerList(QByteArray* data) { return blobCommand(Cmd::SXTimerList, data); }
int DiagConnection::getPmSourceList(QByteArray* data) { return blobCommand(Cmd::PmSourceList, data); }
int DiagConnection::getClockConstraint(QByteArray* data) { return blobCommand(Cmd::ClockConstraint, data); }
int DiagConnection::getHeapInfo(QByteArray* data) { return blobCommand(Cmd::HeapInfo, data); }
int DiagConnection::getIrqInfo(QByteArray* data) { return blobCommand(Cmd::IrqInfo, data); }

int DiagConnection::readNv(int id, QByteArray* data)
{
    if (!fitsU16(id))
        return doesNotFit(QStringLiteral("item %1").arg(id), 0xFFFF);
    QByteArray args;
    // Only the 16-bit id is sent; the fitsU16 check above keeps an id over 0xFFFF from reaching a
    // different item through truncation.
    ByteWriter::appendU16(args, quint16(id));
    QByteArray reply;
    const int rc = request(DiagType::Nv, NvRead, args, &reply);
    if (rc != 0)
        return rc;
    // The reply's subcmd carries the target's status.
    if (reply.size() >= DiagPacketHeader::Size && quint8(reply[7]) != 0)
        return fail(-1, QStringLiteral("the target answered %1").arg(quint8(reply[7])));
    if (reply.size() < ReplyData)
        return shortReply(reply, ReplyData);
    // The reply repeats the id at offset 8 with the value from 10 on; an answer for another item
    // is rejected rather than returned.
    if (ByteReader::u16At(reply, 8) != quint16(id))
        return fail(-1, QStringLiteral("the target answered for item %1").arg(ByteReader::u16At(reply, 8)));
    *data = reply.mid(ReplyData);
    return 0;
}

int DiagConnection::writeNv(int id, const QByteArray& data)
{
    if (!fitsU16(id))
        return doesNotFit(QStringLiteral("item %1").arg(id), 0xFFFF);
    QByteArray args;
    ByteWriter::appendU16(args, quint16(id));
    // The value follows the id with no length field of its own; the packet's len is all that
    // bounds it.
    args.append(data);
    QByteArray reply;
    const int rc = request(DiagType::Nv, NvWrite, args, &reply);
    if (rc != 0)
        return rc;
    if (reply.size() < DiagPacketHeader::Size)
        return shortReply(reply, DiagPacketHeader::Size);
    // A write reply is judged by its subcmd byte alone, 0 being success, so only the header is
    // required.
    return quint8(reply[7]) == 0 ? 0 : fail(-1, QStringLiteral("the target answered %1").arg(quint8(reply[7])));
}

int DiagConnection::handshake() { return 0; }

// A bare header with no args, sent through sendPacket instead of request, so no reply is parsed or
// length-checked here.
int DiagConnection::systemCommand(quint8 subcmd) { return sendPacket(diagPacket(DiagType::Command, subcmd)); }

int DiagConnection::panic() { return systemCommand(Cmd::Panic); }
int DiagConnection::reboot() { return systemCommand(Cmd::Reboot); }
int DiagConnection::rebootToDownload() { return systemCommand(Cmd::RebootToDownload); }
int DiagConnection::shutdown() { return systemCommand(Cmd::Shutdown); }
