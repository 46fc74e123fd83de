/*
 * Builds and parses the bodies of the exchange. A Writer keeps four bytes in front for the length,
 * appends the op and each field through ByteWriter, and frame() fills that length in last. The
 * readers take fields from a ByteReader whose ok() flag records any overrun, which the caller
 * checks once at the end. resultFrame and readResult go through the same fields in the same order,
 * so a change to one must be made to the other too.
 */
#include "ScriptWire.h"

#include "ByteReader.h"
#include "ByteWriter.h"

#include <cstring>

namespace scriptwire {

Writer::Writer(Op op)
{
    // These four bytes hold the length, which only frame() writes, once the body is whole.
    bytes.resize(4);
    u8(op);
}

Writer& Writer::u8(quint8 v)
{
    bytes.append(char(v));
    return *this;
}

Writer& Writer::u32(quint32 v)
{
    ByteWriter::appendU32(bytes, v);
    return *this;
}

Writer& Writer::f64(double v)
{
    quint64 bits = 0;
    // Copying the bits keeps every double exactly as it is, NaN and the sign of zero included.
    std::memcpy(&bits, &v, sizeof bits);
    ByteWriter::appendU64(bytes, bits);
    return *this;
}

Writer& Writer::text(const QString& v)
{
    // The count is in UTF-16 units, not characters: "ab" becomes the u32 2 and then four bytes.
    u32(quint32(v.size()));
    for (const QChar c : v)
        ByteWriter::appendU16(bytes, c.unicode());
    return *this;
}

QByteArray Writer::frame()
{
    // The length leaves out its own four bytes. A Result with an empty error is 1 + 1 + 8 + 1 + 8
    // + 4 = 23 bytes, so the frame is 27 bytes.
    ByteWriter::putU32(bytes.data(), quint32(bytes.size() - 4));
    return bytes;
}

double readF64(ByteReader& in)
{
    const quint64 bits = in.readU64();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

QString readText(ByteReader& in)
{
    const quint32 units = in.readU32();
    // The count is checked against the bytes that are left before anything is allocated. Skipping
    // one byte past the end puts the reader out of ok, so the caller sees the failure.
    if (!in.ok() || units > in.remaining() / 2) {
        in.skip(in.remaining() + 1);
        return QString();
    }
    QString text(int(units), Qt::Uninitialized);
    QChar* out = text.data();
    for (quint32 i = 0; i < units; ++i)
        out[i] = QChar(in.readU16());
    return text;
}

QByteArray resultFrame(const Reply& reply)
{
    return Writer(Result)
        .u8(reply.status)
        .f64(reply.value)
        .u8(reply.hasNumber ? 1 : 0)
        .f64(reply.number)
        .text(reply.error)
        .frame();
}

bool readResult(ByteReader& in, Reply& reply)
{
    reply.status = in.readU8();
    reply.value = readF64(in);
    const quint8 hasNumber = in.readU8();
    reply.number = readF64(in);
    reply.error = readText(in);
    // hasNumber is checked before it becomes a bool: any byte other than 0 or 1 rejects the body,
    // as do trailing bytes and a status above TooLarge.
    reply.hasNumber = hasNumber == 1;
    return in.ok() && in.atEnd() && reply.status <= TooLarge && hasNumber <= 1 &&
           reply.error.size() <= kMaxErrorText;
}

} // namespace scriptwire
