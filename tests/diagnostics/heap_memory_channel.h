/*
 * Fake target memory for the heap and record tests: put and words fill sparse 4 KiB pages, and
 * fetch serves every read, returning zeros where nothing was written. failReads and failByteRead
 * make chosen reads return a time-out, and fetch tallies its calls in reads and the biggest size
 * asked for in largestRead.
 */
#pragma once

#include "ChannelConnection.h"
#include "DeviceChannel.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QtEndian>
#include <memory>
#include <ostream>

// Makes gtest print a QString as quoted text in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Target memory for the heap and allocation-record unit tests: sparse
// pages of zeros, and ranges whose reads fail as a link time-out would.
class HeapMemoryChannel : public DeviceChannel
{
public:
    DeviceType type() const override { return Uart; }

    void put(quint32 address, const QByteArray& data)
    {
        // Goes byte by byte, so data that crosses a 4 KiB boundary lands on both pages.
        for (int i = 0; i < data.size(); ++i) {
            const quint32 a = address + quint32(i);
            // A new page is filled with 4096 zeros, so the bytes around the written ones read as
            // 0.
            QByteArray& page = pages[a >> 12];
            if (page.isEmpty())
                page = QByteArray(4096, '\0');
            page[int(a & 0xFFF)] = data[i];
        }
    }
    void words(quint32 address, std::initializer_list<quint32> values)
    {
        for (quint32 v : values) {
            uchar b[4];
            qToLittleEndian(v, b);
            put(address, QByteArray(reinterpret_cast<const char*>(b), 4));
            address += 4;
        }
    }
    void failReads(quint32 address, quint32 size) { failing.append(qMakePair(address, size)); }
    // Only one-byte reads of this address fail.
    void failByteRead(quint32 address) { failing8.append(address); }

    int read8(quint32 address, quint8* val) override
    {
        // A failByteRead address fails only for one-byte reads, and that path skips fetch, so it
        // isn't counted in reads.
        return failing8.contains(address) ? int(ChannelError::Timeout) : fetch(address, val, 1);
    }
    int read32(quint32 address, quint32* val) override
    {
        uchar b[4];
        const int rc = fetch(address, b, 4);
        // val is left untouched when fetch fails.
        if (rc == 0)
            *val = qFromLittleEndian<quint32>(b);
        return rc;
    }
    int readBlock(quint32 address, void* val, int size, ChannelReadProgressListener*) override
    {
        return fetch(address, static_cast<uchar*>(val), size);
    }
    int sendPacket(const QByteArray&) override { return ChannelError::Unsupported; }
    int sendPacketWithAck(const QByteArray&, QByteArray*, int) override { return ChannelError::Unsupported; }

    int reads = 0;
    // Outlives the channel, which the report's connection deletes.
    std::shared_ptr<int> largestRead = std::make_shared<int>(0);

private:
    int fetch(quint32 address, uchar* out, int size)
    {
        ++reads;
        *largestRead = qMax(*largestRead, size);
        // A read fails whole if any of its bytes overlaps a failing range, compared in 64 bits so
        // no sum wraps: range 0x20001004/4 fails a read of 0x20001000/8, since 0x20001004 <
        // 0x20001008.
        for (const auto& f : failing)
            if (quint64(address) < quint64(f.first) + f.second && quint64(f.first) < quint64(address) + quint64(size))
                return ChannelError::Timeout;
        for (int i = 0; i < size; ++i) {
            const quint32 a = address + quint32(i);
            auto it = pages.constFind(a >> 12);
            out[i] = it == pages.constEnd() ? 0 : quint8(it->at(int(a & 0xFFF)));
        }
        return 0;
    }

    QHash<quint32, QByteArray> pages;
    QList<QPair<quint32, quint32>> failing;
    QList<quint32> failing8;
};

// The ELF the heap fixtures were built from.
inline const QString kElf = QStringLiteral(HEAP_FIXTURE_ELF);

// A report file's text; "<no file>" where none was written.
inline QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<no file>");
}

inline QSharedPointer<BaseConnection> heapConnection(const Logger& log, HeapMemoryChannel* channel)
{
    // The QSharedPointer takes ownership of channel, so the caller must not delete it.
    return QSharedPointer<BaseConnection>(new ChannelConnection(log, QSharedPointer<DeviceChannel>(channel)));
}
