// Host memory access of the serial worker: single accesses, i8 accesses,
// block writes and the two kinds of block read.
#include "ByteReader.h"
#include "HostMemoryProtocol.h"
#include "SerialChannel.h"
#include "WaitScope.h"

#include <cstring>

using namespace HostMemory;

quint8 SerialChannelWorker::takeRid()
{
    const quint8 r = rid;
    rid = nextRid(rid);
    return r;
}

quint8 SerialChannelWorker::hostFlow() const
{
    return kind == DeviceChannel::DebugHost ? DebugHostFlow : UartFlow;
}

quint8 SerialChannelWorker::i8Flow() const
{
    return kind == DeviceChannel::Uart ? UartFlow : DebugHostFlow;
}

int SerialChannelWorker::singleRead(quint8 flow, quint8 code, quint32 address, int size, quint32* value)
{
    const quint8 r = takeRid();
    if (kind == DeviceChannel::DebugHost)
        parser.setPendingRead(r, quint8(size));
    const QByteArray request = readRequest(flow, code, address, r);
    if (!port.isOpen())
        return ChannelError::NotOpen;
    QByteArray reply;
    {
        WaitScope scope(this);
        writePacket(request);
        reply = waitReply(flow, timeouts.singleRead);
    }
    if (reply.isEmpty()) {
        markStale(Stale::Partial, flow);
        return ChannelError::Timeout;
    }
    if (reply.size() != size + 6 || quint8(reply[4]) != r) {
        markStale(Stale::Replies, flow);
        return ChannelError::BadReply;
    }
    if (quint8(reply[size + 5]) != hostPacketChecksum(reply)) {
        markStale(Stale::Replies, flow);
        return ChannelError::BadChecksum;
    }
    const char* field = reply.constData() + 5;
    *value = size == 1 ? quint8(*field) : size == 2 ? ByteReader::u16At(field) : ByteReader::u32At(field);
    return 0;
}

// Whether a reply of `rid` is already here or on its way: a whole one in
// the input, or the head of one in the parser. With a wait, listens that
// long for more bytes (and for a partial packet to become whole). Replies
// of other ids are stale and thrown away; other flows reach the listeners.
bool SerialChannelWorker::surplusReply(quint8 rid, int wait)
{
    QDeadlineTimer quiet(qMax(0, wait));
    QDeadlineTimer limit(qMax(0, timeouts.blockReply));
    for (;;) {
        receiveBytes();
        for (QByteArray packet = parser.takePacket(); !packet.isEmpty(); packet = parser.takePacket()) {
            if (quint8(packet[3]) != UartFlow) {
                queueAsync(packet);
                continue;
            }
            if (packet.size() >= 6 && quint8(packet[4]) == rid)
                return true;
        }
        const QByteArray head = parser.peek(5);
        if (head.size() == 5 && quint8(head[0]) == parser.startByte && quint8(head[3]) == UartFlow &&
            quint8(head[4]) == rid)
            return true;
        // Only bytes still arriving keep the listening going.
        const bool partial = parser.bufferedSize() > 0;
        const qint64 left = partial ? limit.remainingTime() : quiet.remainingTime();
        if (left == 0 || quit || !port.waitForReadyRead(int(left)))
            return false;
        quiet.setRemainingTime(qMax(0, wait));
    }
}

int SerialChannelWorker::singleWrite(quint8 flow, quint8 code, quint32 address, quint32 value, int size)
{
    char data[4];
    for (int i = 0; i < size; i++)
        data[i] = char(value >> (8 * i));
    const QByteArray request = writeRequest(flow, code, address, data, size);
    if (!port.isOpen())
        return ChannelError::NotOpen;
    return writePacket(request);
}

int SerialChannelWorker::blockWrite(quint8 code, quint32 address, const void* data, int size)
{
    const int limit = kind == DeviceChannel::DebugHost ? DebugHostWriteChunk : UartWriteChunk;
    const char* bytes = static_cast<const char*>(data);
    for (int offset = 0; offset < size;) {
        const int n = qMin(limit, size - offset);
        const QByteArray request = writeRequest(hostFlow(), code, address + quint32(offset), bytes + offset, n);
        if (!port.isOpen())
            return ChannelError::NotOpen;
        writePacket(request);
        offset += n;
    }
    return 0;
}

// DebugUart and Uart: chunks of up to 57344 bytes, each one request that the
// target answers with any number of replies. Replies carry no offset, so a
// reply lost on the way cannot be told from its successors: after any
// failure the chunk is asked for again from its start, never from the
// middle, so that no byte lands at the wrong place. For the same reason a
// chunk that got one reply too many (a reply sent twice) holds data in the
// wrong place and is read again: the surplus reply shows up right behind
// the chunk, carrying the chunk's id, before any reply to a later request
// (the target answers in order). So a chunk is sure once the next request
// has been answered; the last chunk of a read has no next request and
// listens a moment instead, unless the read is one of a series (the
// listener's `more`): then the next read of the series checks it, and the
// last read of a series asks for its last word once more.
int SerialChannelWorker::chunkedBlockRead(quint8 code, quint32 address, void* val, int size,
                                          ChannelReadProgressListener* listener)
{
    if (!port.isOpen())
        return ChannelError::NotOpen;
    WaitScope scope(this);
    const OpenChunk before = std::exchange(openChunk, OpenChunk());
    const bool series = before.listener && before.listener == listener && before.code == code &&
                        quint64(before.span.address) + quint64(before.span.length) == address;
    const bool more = listener && listener->more;
    char* out = static_cast<char*>(val);
    int pos = 0;
    int reported = 0;
    int failures = 0;
    // The chunk completed last, while its surplus reply may still come; a
    // chunk answered in one reply has none that could shift its data.
    ReadSpan done;
    quint8 doneRid = 0;
    bool doneOpen = false;
    if (series) {
        done = before.span;
        doneRid = before.rid;
        doneOpen = true;
    }
    // A completed chunk whose surplus reply turned up: it is read again
    // before the read goes on.
    ReadSpan redo;
    bool redoing = false;
    bool surplusSeen = series && before.surplus;
    quint8 fenceWord[4];

    for (;;) {
        ReadSpan span;
        bool fence = false;
        if (redoing) {
            span = redo;
        } else if (pos < size) {
            span = ReadSpan{out + pos, address + quint32(pos), qMin(size - pos, int(UartBlockChunk)), pos};
        } else if (!doneOpen) {
            return 0;
        } else if (more) {
            openChunk = OpenChunk{listener, code, done, doneRid, false};
            return 0;
        } else if (series) {
            const int n = qMin(4, done.length);
            span = ReadSpan{reinterpret_cast<char*>(fenceWord), done.address + quint32(done.length - n), n, -1};
            fence = true;
        } else if (surplusReply(doneRid, timeouts.chunkTail)) {
            surplusSeen = true;
        } else {
            return 0;
        }

        int error = 0;
        bool silent = false;
        bool redoDone = false;
        int replies = 0;
        quint8 r = 0;
        if (!surplusSeen) {
            resync();
            if (doneOpen && surplusReply(doneRid, 0))
                surplusSeen = true;
        }
        if (surplusSeen) {
            logger.error("too many read data");
            error = ChannelError::BadReply;
            redoDone = true;
            surplusSeen = false;
        } else {
            r = takeRid();
            // Whatever came in since the last reply was looked at just now.
            if (!doneOpen)
                readAsync();
            transmit(blockReadRequest(code, span.address, r, quint16(span.length)));
        }

        int got = 0;
        while (!error && got < span.length) {
            const QByteArray reply = waitReply(UartFlow, timeouts.blockReply);
            if (reply.isEmpty()) {
                logger.error("wait packet timeout");
                error = ChannelError::Timeout;
                silent = true;
                break;
            }
            if (reply.size() < 6) {
                logger.error("invalid rid");
                error = ChannelError::BadReply;
                break;
            }
            const int data = reply.size() - 6;
            const bool sumOk = quint8(reply[reply.size() - 1]) == hostPacketChecksum(reply);
            if (!sumOk) {
                logger.error("packet crc error");
                error = ChannelError::BadChecksum;
            }
            if (quint8(reply[4]) != r) {
                logger.error("invalid rid");
                error = ChannelError::BadReply;
                redoDone = sumOk && doneOpen && quint8(reply[4]) == doneRid;
            }
            if (got + data > span.length) {
                logger.error("too many read data");
                error = ChannelError::BadReply;
            }
            if (error)
                break;
            memcpy(span.out + got, reply.constData() + 5, size_t(data));
            got += data;
            ++replies;
            // A chunk read again reports only the bytes beyond what was
            // already reported, so the reports add up to the size.
            if (listener && span.offset >= 0 && span.offset + got > reported) {
                listener->onReadProgress(span.offset + got - reported);
                reported = span.offset + got;
            }
        }

        if (error) {
            ++failures;
            if (failures >= blockReadFailureLimit || quit)
                return error;
            markStale(silent ? Stale::Partial : Stale::Replies, UartFlow);
            // A surplus reply of the chunk before: that one is read again,
            // then the one that was interrupted. So it is when the last
            // word asked for again came back wrong: what came may have been
            // that surplus, damaged.
            if (doneOpen && (redoDone || (fence && !silent))) {
                redo = done;
                redoing = true;
            }
            doneOpen = false;
        } else {
            if (redoing)
                redoing = false;
            else if (!fence)
                pos += span.length;
            // The fence only proves the chunk before it; its own reply is
            // thrown away.
            doneOpen = replies > 1 && !fence;
            if (doneOpen) {
                done = span;
                doneRid = r;
            }
        }
        if (listener && listener->cancel)
            return ChannelError::Cancelled;
    }
}

// DebugHost: batches of 32-bit word reads sent back to back. A trailing
// part of less than a word is read byte by byte, so no size makes the read
// loop without progress.
int SerialChannelWorker::wordBlockRead(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    if (!port.isOpen())
        return ChannelError::NotOpen;
    char* out = static_cast<char*>(val);
    const int words = size / 4 * 4;
    int done = 0;
    {
        WaitScope scope(this);
        parser.setPendingRead(0, 0);
        while (done < words) {
            const int n = qMin(words - done, int(DebugHostBatch));
            quint8 r = rid;
            QByteArray batch;
            batch.reserve(n / 4 * 11);
            for (int i = 0; i < n; i += 4)
                batch += readRequest(DebugHostFlow, Read32, address + quint32(done + i), takeRid());
            writePacket(batch);
            for (int i = 0; i < n; i += 4) {
                const QByteArray reply = waitReply(DebugHostFlow, timeouts.wordReply);
                // After a bad word the rest of the batch is still on its way.
                const auto fail = [&](const char* message, int error) {
                    logger.error("%s", message);
                    markStale(reply.isEmpty() ? Stale::Partial : Stale::Replies, DebugHostFlow);
                    return error;
                };
                if (reply.isEmpty())
                    return fail("wait packet timeout", ChannelError::Timeout);
                if (reply.size() < 10)
                    return fail("invalid rid", ChannelError::BadReply);
                if (quint8(reply[9]) != hostPacketChecksum(reply.constData(), 10))
                    return fail("packet crc error", ChannelError::BadChecksum);
                if (reply.size() != 10 || quint8(reply[4]) != r)
                    return fail("invalid rid", ChannelError::BadReply);
                memcpy(out + done, reply.constData() + 5, 4);
                done += 4;
                r = nextRid(r);
            }
            if (listener)
                listener->onReadProgress(n);
        }
    }
    if (done < size) {
        const int tail = size - done;
        for (int i = 0; i < tail; i++) {
            quint32 v = 0;
            if (int e = singleRead(DebugHostFlow, Read8, address + quint32(done + i), 1, &v))
                return e;
            out[done + i] = char(v);
        }
        if (listener)
            listener->onReadProgress(tail);
    }
    return 0;
}

void SerialChannelWorker::readi8(int* error, uint address, quint8* val)
{
    quint32 v = 0;
    *error = singleRead(i8Flow(), Readi8, address, 1, &v);
    if (*error == 0)
        *val = quint8(v);
}

void SerialChannelWorker::read8(int* error, uint address, quint8* val)
{
    quint32 v = 0;
    *error = singleRead(hostFlow(), Read8, address, 1, &v);
    if (*error == 0)
        *val = quint8(v);
}

void SerialChannelWorker::read16(int* error, uint address, quint16* val)
{
    quint32 v = 0;
    *error = singleRead(hostFlow(), Read16, address, 2, &v);
    if (*error == 0)
        *val = quint16(v);
}

void SerialChannelWorker::read32(int* error, uint address, quint32* val)
{
    quint32 v = 0;
    *error = singleRead(hostFlow(), Read32, address, 4, &v);
    if (*error == 0)
        *val = v;
}

void SerialChannelWorker::readSpecial32(int* error, uint address, quint32* val)
{
    quint32 v = 0;
    const quint8 code = kind == DeviceChannel::DebugHost ? Read32 : ReadSpecial32;
    *error = singleRead(hostFlow(), code, address, 4, &v);
    if (*error == 0)
        *val = v;
}

void SerialChannelWorker::readBlock(int* error, uint address, void* val, int size,
                                    ChannelReadProgressListener* listener)
{
    if (kind == DeviceChannel::DebugHost)
        *error = wordBlockRead(address, val, size, listener);
    else
        *error = chunkedBlockRead(ReadBlock, address, val, size, listener);
}

void SerialChannelWorker::readSpecialBlock(int* error, uint address, void* val, int size,
                                           ChannelReadProgressListener* listener)
{
    if (kind == DeviceChannel::DebugHost)
        *error = wordBlockRead(address, val, size, listener);
    else
        *error = chunkedBlockRead(ReadSpecialBlock, address, val, size, listener);
}

void SerialChannelWorker::writei8(int* error, uint address, uchar val)
{
    *error = singleWrite(i8Flow(), Readi8 | WriteFlag, address, val, 1);
}

void SerialChannelWorker::write8(int* error, uint address, uchar val)
{
    *error = singleWrite(hostFlow(), Read8 | WriteFlag, address, val, 1);
}

void SerialChannelWorker::write16(int* error, uint address, ushort val)
{
    *error = singleWrite(hostFlow(), Read16 | WriteFlag, address, val, 2);
}

void SerialChannelWorker::write32(int* error, uint address, uint val)
{
    *error = singleWrite(hostFlow(), Read32 | WriteFlag, address, val, 4);
}

void SerialChannelWorker::writeSpecial32(int* error, uint address, uint val)
{
    const quint8 code = kind == DeviceChannel::DebugHost ? Read32 : ReadSpecial32;
    *error = singleWrite(hostFlow(), code | WriteFlag, address, val, 4);
}

void SerialChannelWorker::writeBlock(int* error, uint address, const void* data, int size)
{
    *error = blockWrite(ReadBlock | WriteFlag, address, data, size);
}

void SerialChannelWorker::writeSpecialBlock(int* error, uint address, const void* data, int size)
{
    const quint8 code = kind == DeviceChannel::DebugHost ? ReadBlock : ReadSpecialBlock;
    *error = blockWrite(code | WriteFlag, address, data, size);
}
