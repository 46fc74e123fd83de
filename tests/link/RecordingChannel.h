/*
 * Tests set the public fields beforehand (memory, failAt, i8Replies, replies, sendResult,
 * blockPiece) and afterwards compare calls, sent and timeouts with what the code under test should
 * have done. Only write8 and writeBlock change memory; write16, write32 and writei8 are recorded
 * and otherwise ignored. Addresses are logged in hex without a prefix, so read8 of 0x1001 records
 * "read8 1001".
 */
#pragma once

#include "DeviceChannel.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// A DeviceChannel that records every call as a line of text ("read8 1001",
// "readBlock 1004 4", "write8 3002 ab", "sendPacket <hex>"), serves memory
// from a byte map (unknown bytes read as their address's low byte), and
// answers sendPacketWithAck from a queue of scripted replies.
class RecordingChannel : public DeviceChannel
{
public:
    explicit RecordingChannel(DeviceType kind = Uart) : kind(kind) {}

    DeviceType type() const override { return kind; }
    void comBreak() override { calls << "comBreak"; }

    int readi8(quint32 address, quint8* val) override
    {
        calls << QString("readi8 %1").arg(address, 0, 16);
        // Each call consumes one scripted reply. A negative entry and an empty queue both give
        // Timeout and leave *val untouched.
        if (!i8Replies.isEmpty()) {
            auto r = i8Replies.takeFirst();
            if (r < 0)
                return ChannelError::Timeout;
            *val = quint8(r);
            return 0;
        }
        return ChannelError::Timeout;
    }
    int writei8(quint32 address, quint8 val) override
    {
        calls << QString("writei8 %1 %2").arg(address, 0, 16).arg(val, 0, 16);
        return 0;
    }
    int read8(quint32 address, quint8* val) override
    {
        calls << QString("read8 %1").arg(address, 0, 16);
        // Only the one address in failAt fails; its default, the top address, keeps reads
        // everywhere else working.
        if (failAt == address)
            return ChannelError::Timeout;
        *val = byteAt(address);
        return 0;
    }
    int read16(quint32 address, quint16* val) override
    {
        // Little-endian: 0x34 at address and 0x12 at address + 1 give 0x1234.
        calls << QString("read16 %1").arg(address, 0, 16);
        *val = quint16(byteAt(address) | byteAt(address + 1) << 8);
        return 0;
    }
    int read32(quint32 address, quint32* val) override
    {
        calls << QString("read32 %1").arg(address, 0, 16);
        *val = 0;
        // Walks from the highest byte down, shifting each left, so the byte at address ends
        // lowest. With unset bytes at 0x10 to 0x13 the result is 0x13121110.
        for (int i = 3; i >= 0; --i)
            *val = *val << 8 | byteAt(address + quint32(i));
        return 0;
    }
    int readBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener) override
    {
        calls << QString("readBlock %1 %2").arg(address, 0, 16).arg(size);
        return serveBlock(address, val, size, listener);
    }
    int readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener) override
    {
        calls << QString("readSpecialBlock %1 %2").arg(address, 0, 16).arg(size);
        return serveBlock(address, val, size, listener);
    }
    int write8(quint32 address, quint8 val) override
    {
        calls << QString("write8 %1 %2").arg(address, 0, 16).arg(val, 0, 16);
        memory[address] = val;
        return 0;
    }
    int write16(quint32 address, quint16 val) override
    {
        calls << QString("write16 %1 %2").arg(address, 0, 16).arg(val, 0, 16);
        return 0;
    }
    int write32(quint32 address, quint32 val) override
    {
        calls << QString("write32 %1 %2").arg(address, 0, 16).arg(val, 0, 16);
        return 0;
    }
    int writeBlock(quint32 address, const void* data, int size) override
    {
        calls << QString("writeBlock %1 %2").arg(address, 0, 16).arg(size);
        const quint8* p = static_cast<const quint8*>(data);
        for (int i = 0; i < size; ++i)
            memory[address + quint32(i)] = p[i];
        return 0;
    }
    int sendPacket(const QByteArray& packet) override
    {
        calls << "sendPacket " + QString::fromLatin1(packet.toHex());
        sent << packet;
        return sendResult;
    }
    int sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout) override
    {
        calls << "sendPacketWithAck " + QString::fromLatin1(packet.toHex());
        sent << packet;
        timeouts << timeout;
        // With no scripted reply the response is cleared rather than left with older contents, so
        // callers can check that a timeout returns nothing.
        if (replies.isEmpty()) {
            response->clear();
            return ChannelError::Timeout;
        }
        *response = replies.takeFirst();
        return 0;
    }

    // An address with no stored byte reads as its own low byte, so 0x1234 reads 0x34; this lets
    // tests check data without filling memory first.
    quint8 byteAt(quint32 address) const { return memory.value(address, quint8(address)); }

    DeviceType kind;
    QStringList calls;
    QList<QByteArray> sent;
    QList<int> timeouts;
    QList<QByteArray> replies;
    QList<int> i8Replies;      // -1 = no answer
    QMap<quint32, quint8> memory;
    quint32 failAt = 0xFFFFFFFF;
    int sendResult = 0;
    int blockPiece = 4;         // progress reported per piece of this size

private:
    int serveBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
    {
        quint8* p = static_cast<quint8*>(val);
        for (int i = 0; i < size; ++i)
            p[i] = byteAt(address + quint32(i));
        // Progress goes out in blockPiece steps with a short last one: size 10 with piece 4
        // reports 4, 4, 2, and size 0 reports nothing. blockPiece has to stay above zero for the
        // loop to advance.
        for (int done = 0; listener && done < size; done += blockPiece)
            listener->onReadProgress(qMin(blockPiece, size - done));
        return 0;
    }
};
