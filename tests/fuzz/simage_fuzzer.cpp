// simage files with their certificates, as simageinfo reads and verifies
// them. The first byte is a mode: bit 0 recomputes the header and payload
// checks, bit 1 makes the key certificate name the payload, so that the
// input reaches the certificate signatures. An image the parser takes has
// its header inside the file.
#include "FormatChecks.h"

#include "Crc32.h"
#include "ImageCert.h"
#include "SignedImage.h"
#include "SimageCommands.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace {

using namespace SimageHeader;

quint32 u32At(const QByteArray& b, int at)
{
    return at + 4 <= b.size() ? qFromLittleEndian<quint32>(b.constData() + at) : 0;
}

void putCheck(QByteArray& b, int at, quint32 method, quint64 from, quint64 to)
{
    if (to > quint64(b.size()) || from > to)
        return;
    QByteArray check(kCheckSize, '\0');
    const char* p = b.constData() + from;
    const int n = int(to - from);
    if (method == 0)
        qToLittleEndian<quint32>(crc32(reinterpret_cast<const uchar*>(p), n), check.data());
    else
        check = QCryptographicHash::hash(QByteArray::fromRawData(p, n), QCryptographicHash::Sha256);
    b.replace(at, kCheckSize, check);
}

void fixKeyCert(QByteArray& b)
{
    const quint64 certAt = u32At(b, kKeyCertOffset);
    const quint64 payloadAt = u32At(b, kPayloadOffset);
    const quint64 payloadSize = u32At(b, kPayloadSize);
    if (u32At(b, kKeyCertSize) == 0 || certAt + ImageCert::kSize > quint64(b.size())
        || payloadAt + payloadSize > quint64(b.size()))
        return;
    QByteArray cert = b.mid(int(certAt), ImageCert::kSize);
    const QByteArray payload = b.mid(int(payloadAt), int(payloadSize));
    char size[4];
    qToLittleEndian<quint32>(quint32(payloadSize), size);
    cert.replace(ImageCert::kDataHash, 32, QCryptographicHash::hash(payload, QCryptographicHash::Sha256));
    cert.replace(ImageCert::kDataSize, 4, size, 4);
    cert.replace(ImageCert::kDataFlags, 4, b.mid(kDataFlags, 4));
    cert.replace(ImageCert::kDataLoad, 8, b.mid(kLoadAddress, 8));
    cert.replace(ImageCert::kDataEntry, 8, b.mid(kEntryAddress, 8));
    b.replace(int(certAt), ImageCert::kSize, cert);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    QByteArray bytes = in.rest();
    if (bytes.size() >= int(kMinHeaderSize)) {
        if (mode & 2)
            fixKeyCert(bytes);
        if (mode & 1) {
            const quint32 method = u32At(bytes, kCheckMethod);
            const quint32 headerSize = u32At(bytes, kHeaderSize);
            putCheck(bytes, kPayloadCheck, method, headerSize, quint64(bytes.size()));
            putCheck(bytes, kHeaderCheck, method, kHeaderChecked, headerSize);
        }
    }

    // The listing and every verification, as a user runs them.
    const QString path = fuzz::writeScratch("in.img", bytes);
    cmdSimageinfo({"korvex", "simageinfo", "-d", "v", path});

    // What the reader takes, the writer must give back in a form the reader
    // takes again.
    SignedImage image(fuzz::logger());
    if (image.parse(bytes)) {
        const quint32 headerSize = u32At(bytes, kHeaderSize);
        fuzz::expect(headerSize >= kMinHeaderSize && headerSize <= quint32(bytes.size()),
                     "simage: a header of %u bytes taken in a file of %d", unsigned(headerSize), bytes.size());
        const QByteArray built = image.build();
        SignedImage again(fuzz::logger());
        if (!built.isEmpty() && (!again.parse(built) || again.build() != built))
            __builtin_trap();
    }
    return 0;
}
