// SignedImage, its core: the header, sections and checks. The certificates
// are in SignedImageCerts.cpp.

#include "SignedImage.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "Crc32.h"
#include "FileIo.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <cstring>

using namespace SimageHeader;

// The values are the header's check method codes; parse refuses 2 and above, and build refuses
// anything over 1.
const EnumNameTable checkMethodTable = {
    {0, "crc"},
    {1, "sha256"},
};

// parse stores the platform field without comparing it against this table.
const EnumNameTable platformTable = {
    {1, "7120"},
};

QString checkMethodName(int value)
{
    return enumName(value, checkMethodTable);
}

int checkMethodFromName(const QString& name)
{
    return enumValue(name, checkMethodTable);
}

QStringList checkMethodNames()
{
    return enumNames(checkMethodTable);
}

QString platformName(int value)
{
    return enumName(value, platformTable);
}

int platformFromName(const QString& name)
{
    return enumValue(name, platformTable);
}

QStringList platformNames()
{
    return enumNames(platformTable);
}

namespace {

constexpr int kCertSize = 1152;

// Rounds up to the next multiple of kAlign; with 64, 100 becomes 128, 128 stays 128, and 0 stays
// 0.
quint64 align64(quint64 n)
{
    return (n + kAlign - 1) / kAlign * kAlign;
}

// A cert is either absent (empty) or exactly kCertSize bytes; build refuses any other size.
bool validCertSize(const QByteArray& cert)
{
    return cert.isEmpty() || cert.size() == kCertSize;
}

} // namespace

// The timestamp defaults to the current time in seconds, cut to 32 bits. parse replaces it with
// the stored one, so a loaded and re-saved image keeps its timestamp.
SignedImage::SignedImage(const Logger& logger)
    : logger(logger), timestamp(quint32(QDateTime::currentSecsSinceEpoch()))
{
}

bool SignedImage::load(const QString& path)
{
    QByteArray bytes;
    // The whole file is read first; parse receives the path only to name it in messages.
    return readInputFile(logger, path, bytes) && parse(bytes, path);
}

bool SignedImage::parse(const QByteArray& bytes, const QString& path)
{
    // The whole file is kept, even if parsing fails, because verifyHeaderCheck and
    // verifyPayloadCheck read from it.
    image = bytes;
    const quint64 fileSize = quint64(bytes.size());
    ByteReader header(bytes);
    const QByteArray fileName = path.toUtf8();
    // What is wrong, said before the format's own words, which name no file.
    auto problem = [&](const QByteArray& what) {
        // With an empty path, the specific message is dropped and only the generic line that
        // follows it is logged.
        if (!path.isEmpty())
            logger.error("%s%s", fileName.constData(), what.constData());
    };

    header.seek(kHeaderSize);
    const quint32 hsize = header.readU32();
    // A header reaching past the file would make the checks read past it.
    if (fileSize < kMinHeaderSize || hsize > kMaxHeaderSize || hsize > fileSize) {
        if (fileSize == 0)
            problem(formatByteArray(" is empty: a simage of at least %u bytes expected", kMinHeaderSize));
        else if (fileSize < kMinHeaderSize)
            problem(formatByteArray(": %llu bytes, a simage holds at least %u", fileSize, kMinHeaderSize));
        else if (ByteReader::u32At(bytes, kMagicOffset) != kMagic)
            // Likely no simage at all: its first bytes say so best.
            problem(formatByteArray(": offset %d: magic 0x%08x, 0x%08x (SIHR) expected", kMagicOffset,
                                    ByteReader::u32At(bytes, kMagicOffset), kMagic));
        else
            problem(formatByteArray(": offset %d: header size %u, at most %u and the file's %llu bytes expected",
                                    kHeaderSize, hsize, kMaxHeaderSize, fileSize));
        logger.error("simage is too short");
        return false;
    }

    auto u32At = [&](int offset) {
        header.seek(quint32(offset));
        return header.readU32();
    };
    auto u16At = [&](int offset) {
        header.seek(quint32(offset));
        return header.readU16();
    };
    auto u64At = [&](int offset) {
        header.seek(quint32(offset));
        return header.readU64();
    };

    const quint32 imageSize = u32At(kImageSize);
    // The first test that fails is the one told.
    QByteArray wrong;
    // Order of tests: magic, format version, image size equal to the file, alignment of that size,
    // check method, then minimum header size.
    if (u32At(kMagicOffset) != kMagic)
        wrong = formatByteArray(": offset %d: magic 0x%08x, 0x%08x (SIHR) expected", kMagicOffset,
                                u32At(kMagicOffset), kMagic);
    else if (u16At(kFormatVersion) != 1)
        wrong = formatByteArray(": offset %d: format version %u, 1 expected", kFormatVersion, u16At(kFormatVersion));
    else if (imageSize != fileSize)
        wrong = formatByteArray(": offset %d: image size %u, the file holds %llu bytes", kImageSize, imageSize,
                                fileSize);
    else if (imageSize % kAlign != 0)
        wrong = formatByteArray(": offset %d: image size %u, a multiple of %u expected", kImageSize, imageSize,
                                kAlign);
    else if (u32At(kCheckMethod) >= 2)
        wrong = formatByteArray(": offset %d: check method %u, 0 or 1 expected", kCheckMethod, u32At(kCheckMethod));
    else if (hsize < kMinHeaderSize)
        wrong = formatByteArray(": offset %d: header size %u, at least %u expected", kHeaderSize, hsize,
                                kMinHeaderSize);
    const struct {
        int offset;
        int size;
        const char* what;
    } pairs[] = {
        {kPayloadOffset, kPayloadSize, "payload"}, {kPrivDataOffset, kPrivDataSize, "priv data"},
        {kKeyCertOffset, kKeyCertSize, "key cert"}, {kPrivCertOffset, kPrivCertSize, "priv data cert"},
        {kDebugCertOffset, kDebugCertSize, "debug cert"}, {kDevelCertOffset, kDevelCertSize, "devel cert"},
    };
    for (const auto& pair : pairs) {
        // The sum is taken in 64 bits, so a large offset plus a size cannot wrap. For example,
        // 0xFFFFFFF0 + 0x20 gives 0x100000010, which exceeds any 32-bit image size.
        const quint64 end = quint64(u32At(pair.offset)) + u32At(pair.size);
        if (wrong.isEmpty() && end > imageSize)
            wrong = formatByteArray(": offset %d: %s at %u of %u bytes runs past the image's %u bytes", pair.offset,
                                    pair.what, u32At(pair.offset), u32At(pair.size), imageSize);
    }
    // Priv data and the priv data cert must both be absent; their offsets are still bounds-checked
    // above.
    for (const auto& pair : {pairs[1], pairs[3]})
        if (wrong.isEmpty() && u32At(pair.size) != 0)
            wrong = formatByteArray(": offset %d: %s of %u bytes, none expected", pair.size, pair.what,
                                    u32At(pair.size));
    if (!wrong.isEmpty()) {
        problem(wrong);
        logger.error("invalid simage header");
        return false;
    }

    const bool hasKey = u32At(kKeyCertSize) != 0;
    const bool hasDebug = u32At(kDebugCertSize) != 0;
    const bool hasDevel = u32At(kDevelCertSize) != 0;
    // The same chain that loadForCert enforces: a devel cert needs a debug cert, and a debug cert
    // needs a key cert.
    if (hasDevel && !hasDebug) {
        problem(formatByteArray(": offset %d: a devel cert of %u bytes without a debug cert", kDevelCertSize,
                                u32At(kDevelCertSize)));
        logger.error("devel cert without debug cert");
        return false;
    }
    if (hasDebug && !hasKey) {
        problem(formatByteArray(": offset %d: a debug cert of %u bytes without a key cert", kDebugCertSize,
                                u32At(kDebugCertSize)));
        logger.error("debug cert without key cert");
        return false;
    }

    const QByteArray nameBytes = bytes.mid(kName, kNameSize);
    const int nul = nameBytes.indexOf('\0');
    stored.formatVersion = u16At(kFormatVersion);
    stored.imageSize = imageSize;
    // The name field is NUL-terminated unless it fills all kNameSize bytes, in which case it is
    // taken whole.
    stored.name = nul < 0 ? nameBytes : nameBytes.left(nul);
    stored.payloadOffset = u32At(kPayloadOffset);
    stored.payloadSize = u32At(kPayloadSize);
    stored.privDataOffset = u32At(kPrivDataOffset);
    stored.privDataSize = u32At(kPrivDataSize);
    stored.privDataWord = u32At(kPrivDataWord);
    stored.keyCertOffset = u32At(kKeyCertOffset);
    stored.keyCertSize = u32At(kKeyCertSize);
    stored.privCertOffset = u32At(kPrivCertOffset);
    stored.privCertSize = u32At(kPrivCertSize);
    stored.debugCertOffset = u32At(kDebugCertOffset);
    stored.debugCertSize = u32At(kDebugCertSize);
    stored.develCertOffset = u32At(kDevelCertOffset);
    stored.develCertSize = u32At(kDevelCertSize);
    // The stored checks are kept as they are in the file, for the verify methods to compare
    // against.
    stored.headerCheck = bytes.mid(kHeaderCheck, kCheckSize);
    stored.payloadCheck = bytes.mid(kPayloadCheck, kCheckSize);
    name = QString::fromUtf8(stored.name);
    timestamp = u32At(kTimestamp);
    checkMethod = u32At(kCheckMethod);
    platform = u32At(kPlatform);
    versionMajor = u16At(kVersionMajor);
    versionMinor = u16At(kVersionMinor);
    versionPatch = u16At(kVersionPatch);
    revision = u32At(kRevision);
    headerSize = hsize;
    dataFlags = u32At(kDataFlags);
    loadAddress = u64At(kLoadAddress);
    entryAddress = u64At(kEntryAddress);

    auto section = [&](int offsetField, int sizeField) {
        const quint32 size = u32At(sizeField);
        // A size of 0 means the section is absent, whatever its offset. Present sections were
        // bounds-checked against imageSize, which equals the file size.
        return size == 0 ? QByteArray() : bytes.mid(int(u32At(offsetField)), int(size));
    };
    payload = section(kPayloadOffset, kPayloadSize);
    keyCert = section(kKeyCertOffset, kKeyCertSize);
    debugCert = section(kDebugCertOffset, kDebugCertSize);
    develCert = section(kDevelCertOffset, kDevelCertSize);
    return true;
}

QByteArray SignedImage::build() const
{
    // A header size off the 64-byte grid would give a file the parser refuses.
    if (headerSize < kMinHeaderSize || headerSize > kMaxHeaderSize || headerSize % kAlign != 0
        || checkMethod > 1 || !validCertSize(keyCert) || !validCertSize(debugCert) || !validCertSize(develCert))
        return QByteArray();

    const quint64 payloadAt = headerSize;
    // Layout: header, payload, key cert, debug cert, devel cert, each starting on the grid; the
    // last is not padded. A 100-byte payload takes 128 bytes, and a 1152-byte cert is already 18 ×
    // 64. An absent cert takes no room, since align64(0) is 0.
    const quint64 keyAt = payloadAt + align64(quint64(payload.size()));
    const quint64 debugAt = keyAt + align64(quint64(keyCert.size()));
    const quint64 develAt = debugAt + align64(quint64(debugCert.size()));
    const quint64 fileSize = develAt + quint64(develCert.size());
    // The image size field is 32 bits and the file one byte array.
    if (fileSize > quint64(kMaxInputFileSize))
        return QByteArray();

    // The buffer starts zero-filled, so padding, the unused fields and both check fields are zero
    // before anything is written.
    QByteArray out(int(fileSize), '\0');
    ByteWriter::putU32(out.data() + kMagicOffset, kMagic);
    ByteWriter::putU32(out.data() + kImageSize, quint32(fileSize));
    // The name is cut by bytes, not characters; a name of exactly kNameSize bytes gets no NUL,
    // which parse accepts.
    const QByteArray nameBytes = name.toUtf8().left(kNameSize);
    memcpy(out.data() + kName, nameBytes.constData(), size_t(nameBytes.size()));
    ByteWriter::putU16(out.data() + kFormatVersion, 1);
    ByteWriter::putU16(out.data() + kVersionPatch, versionPatch);
    ByteWriter::putU16(out.data() + kVersionMinor, versionMinor);
    ByteWriter::putU16(out.data() + kVersionMajor, versionMajor);
    ByteWriter::putU32(out.data() + kRevision, revision);
    ByteWriter::putU32(out.data() + kPlatform, platform);
    ByteWriter::putU32(out.data() + kTimestamp, timestamp);
    ByteWriter::putU32(out.data() + kHeaderSize, headerSize);
    ByteWriter::putU32(out.data() + kCheckMethod, checkMethod);
    // The payload offset and size are written even for an empty payload; certs get their fields
    // only through place.
    ByteWriter::putU32(out.data() + kPayloadOffset, headerSize);
    ByteWriter::putU32(out.data() + kPayloadSize, quint32(payload.size()));
    ByteWriter::putU32(out.data() + kDataFlags, dataFlags);
    ByteWriter::putU64(out.data() + kLoadAddress, loadAddress);
    ByteWriter::putU64(out.data() + kEntryAddress, entryAddress);

    auto place = [&](const QByteArray& section, quint64 at, int offsetField, int sizeField) {
        // An absent section leaves its offset and size fields zero, which parse reads as absent.
        if (section.isEmpty())
            return;
        ByteWriter::putU32(out.data() + offsetField, quint32(at));
        ByteWriter::putU32(out.data() + sizeField, quint32(section.size()));
        memcpy(out.data() + at, section.constData(), size_t(section.size()));
    };
    if (!payload.isEmpty())
        memcpy(out.data() + payloadAt, payload.constData(), size_t(payload.size()));
    place(keyCert, keyAt, kKeyCertOffset, kKeyCertSize);
    place(debugCert, debugAt, kDebugCertOffset, kDebugCertSize);
    place(develCert, develAt, kDevelCertOffset, kDevelCertSize);

    // The header check covers the payload check, so that one comes first.
    uchar check[kCheckSize];
    // The payload check covers everything after the header: payload, padding and all certs.
    computeCheck(out.constData() + headerSize, uint(fileSize - headerSize), check);
    out.replace(kPayloadCheck, kCheckSize, reinterpret_cast<const char*>(check), kCheckSize);
    // The header check spans from kHeaderChecked to headerSize, so it includes the payload check
    // just written.
    computeCheck(out.constData() + kHeaderChecked, headerSize - kHeaderChecked, check);
    out.replace(kHeaderCheck, kCheckSize, reinterpret_cast<const char*>(check), kCheckSize);
    return out;
}

bool SignedImage::save(const QString& path) const
{
    const QByteArray bytes = build();
    if (bytes.isEmpty()) {
        logger.error("failed to create simage");
        return false;
    }
    return writeWholeFile(logger, path, bytes);
}

void SignedImage::checkValue(const QByteArray& data, uchar out[32]) const
{
    computeCheck(data.constData(), uint(data.size()), out);
}

void SignedImage::computeCheck(const char* data, uint size, uchar out[32]) const
{
    // Zeroed first, so a CRC fills only the first 4 bytes and the rest stay zero; any other method
    // value leaves all zeros.
    memset(out, 0, kCheckSize);
    if (!data)
        size = 0;
    if (checkMethod == 0) {
        quint32 crc = crc32(reinterpret_cast<const uchar*>(data), int(size));
        ByteWriter::putU32(out, crc);
    } else if (checkMethod == 1) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // For zero bytes, no data is added and the result is the digest of nothing.
        if (size > 0)
            hash.addData(data, int(size));
        const QByteArray digest = hash.result();
        memcpy(out, digest.constData(), kCheckSize);
    }
}

bool SignedImage::verifyCheck(const char* data, uint size, const uchar expected[32]) const
{
    uchar check[kCheckSize];
    computeCheck(data, size, check);
    // All kCheckSize bytes are compared, including the zero tail after a CRC.
    return memcmp(check, expected, kCheckSize) == 0;
}

bool SignedImage::verifyHeaderCheck() const
{
    // Uses the image and headerSize that a successful parse left, and the same range build checks.
    return verifyCheck(image.constData() + kHeaderChecked, headerSize - kHeaderChecked,
                       reinterpret_cast<const uchar*>(stored.headerCheck.constData()));
}

bool SignedImage::verifyPayloadCheck() const
{
    // Covers headerSize up to the stored image size, which matches build's payload check range.
    return verifyCheck(image.constData() + headerSize, stored.imageSize - headerSize,
                       reinterpret_cast<const uchar*>(stored.payloadCheck.constData()));
}
