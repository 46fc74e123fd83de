#pragma once

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>
#include <string>

// Bounded cursor over a byte block it does not own. Reads past the end give
// empty results or 0 and clear ok(); they never touch memory past the block.
class ByteReader
{
public:
    ByteReader() = default;
    ByteReader(const char* data, quint32 size, quint32 pos = 0) : data(data), pos(pos), size(size) {}
    explicit ByteReader(const QByteArray& bytes)
        : data(bytes.constData()), pos(0), size(quint32(bytes.size())) {}

    // NUL-terminated string at pos; an unterminated tail is dropped.
    std::string readString();
    QByteArray readRest();
    quint32 readU32();

    quint8 readU8();
    quint16 readU16();
    quint64 readU64();
    quint16 readU16BE();
    quint32 readU32BE();
    // Exactly n bytes, or an empty array (and ok() false) when fewer remain.
    QByteArray readBytes(quint32 n);
    bool skip(quint32 n);
    bool seek(quint32 offset);

    quint32 remaining() const { return pos < size ? size - pos : 0; }
    bool atEnd() const { return pos >= size; }
    bool ok() const { return ok_; }

    // Little-endian field at p; the caller has made sure it lies in its block.
    static quint16 u16At(const void* p) { return qFromLittleEndian<quint16>(p); }
    static quint32 u32At(const void* p) { return qFromLittleEndian<quint32>(p); }
    static quint64 u64At(const void* p) { return qFromLittleEndian<quint64>(p); }
    // Little-endian field at offset `at` of bytes; 0 when it does not lie
    // wholly inside.
    static quint16 u16At(const QByteArray& bytes, qint64 at);
    static quint32 u32At(const QByteArray& bytes, qint64 at);

    const char* data = nullptr;
    quint32 pos = 0;
    quint32 size = 0;

private:
    bool take(quint32 n, const char** at);
    bool ok_ = true;
};
