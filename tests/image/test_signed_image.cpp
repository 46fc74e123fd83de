// The simage file model: layout, checks, parse refusals and build refusals.

#include "SignedImage.h"
#include "SimageTestSupport.h"

#include "Crc32.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace SimageHeader;

namespace {

// Reads a little-endian 64-bit field; 32-bit reads use u32At from the shared support header.
quint64 u64At(const QByteArray& b, int offset)
{
    return qFromLittleEndian<quint64>(b.constData() + offset);
}

// Overwrites four bytes in place with the value in little-endian order; the array size stays the
// same.
void setU32(QByteArray& b, int offset, quint32 value)
{
    char le[4];
    qToLittleEndian<quint32>(value, le);
    b.replace(offset, 4, le, 4);
}

// Byte values step by 7 from seed, so sections made with different seeds differ and a misplaced or
// shifted section shows up in the comparisons.
QByteArray filled(int size, char seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(seed + i * 7);
    return out;
}

} // namespace

TEST(SignedImageBuild, HeaderOnlyImageHasEveryFieldInPlace)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    img.name = "boot";
    img.timestamp = 0x5F000000;
    const QByteArray file = img.build();

    // A default image with a name but no payload or certificates is the 256-byte header alone.
    ASSERT_EQ(file.size(), 256);
    EXPECT_EQ(file.left(4), QByteArray("SIHR"));
    EXPECT_EQ(u32At(file, kImageSize), 256u);
    EXPECT_EQ(file.mid(kName, 5), QByteArray("boot\0", 5));
    EXPECT_EQ(qFromLittleEndian<quint16>(file.constData() + kFormatVersion), 1);
    EXPECT_EQ(qFromLittleEndian<quint16>(file.constData() + kVersionMajor), 1);
    EXPECT_EQ(u32At(file, kTimestamp), 0x5F000000u);
    EXPECT_EQ(u32At(file, kHeaderSize), 256u);
    EXPECT_EQ(u32At(file, kPayloadOffset), 256u);
    EXPECT_EQ(u32At(file, kPayloadSize), 0u);
    EXPECT_EQ(u32At(file, kPlatform), 0u);
    EXPECT_EQ(u64At(file, kLoadAddress), 0u);
    EXPECT_EQ(u64At(file, kEntryAddress), 0u);
    // With no sections, every offset and size field is zero.
    for (int field : {kKeyCertOffset, kKeyCertSize, kDebugCertOffset, kDebugCertSize, kDevelCertOffset,
                      kDevelCertSize, kPrivDataOffset, kPrivDataSize})
        EXPECT_EQ(u32At(file, field), 0u) << field;
    // CRC-32 of nothing is 0; the header check covers 36..255.
    EXPECT_EQ(file.mid(kPayloadCheck, 32), QByteArray(32, '\0'));
    // With the default check method, the header check is the CRC-32 of bytes 36 to the end of the
    // header.
    EXPECT_EQ(u32At(file, kHeaderCheck), crc32(file.mid(36)));
    // The CRC fills only the first 4 bytes of the 32-byte check field; the other 28 stay zero.
    EXPECT_EQ(file.mid(kHeaderCheck + 4, 28), QByteArray(28, '\0'));
}

TEST(SignedImageBuild, SectionsAreAlignedAndRoundTrip)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    // A non-ASCII name checks that the name survives build and parse unchanged.
    img.name = QString::fromUtf8("\xc3\xa9tude");
    // Method 1 switches both the payload and header checks to SHA-256.
    img.checkMethod = 1;
    img.platform = 1;
    img.versionMajor = 3;
    img.versionMinor = 4;
    img.versionPatch = 5;
    img.revision = 0xdeadbeef;
    img.dataFlags = 0x11;
    img.loadAddress = 0x123456789aULL;
    img.entryAddress = 0x80001000ULL;
    img.payload = filled(100, 1);
    img.keyCert = filled(1152, 2);
    img.debugCert = filled(1152, 3);
    img.develCert = filled(1152, 4);
    const QByteArray file = img.build();

    // 256 + align64(100) + 1152 * 3
    ASSERT_EQ(file.size(), 256 + 128 + 3 * 1152);
    // The 100-byte payload is padded to 128, so the key certificate starts at 256 + 128 = 384. The
    // certificates then follow each other back to back.
    EXPECT_EQ(u32At(file, kKeyCertOffset), 384u);
    EXPECT_EQ(u32At(file, kDebugCertOffset), 384u + 1152);
    EXPECT_EQ(u32At(file, kDevelCertOffset), 384u + 2304);
    // 256 + 100 = 356, so bytes 356..383 are the zero padding before the key certificate.
    EXPECT_EQ(file.mid(356, 28), QByteArray(28, '\0')) << "padding after the payload";
    // The payload check covers everything after the header, certificates included.
    EXPECT_EQ(file.mid(kPayloadCheck, 32),
              QCryptographicHash::hash(file.mid(256), QCryptographicHash::Sha256));
    EXPECT_EQ(file.mid(kHeaderCheck, 32),
              QCryptographicHash::hash(file.mid(36, 220), QCryptographicHash::Sha256));

    SignedImage back(log.logger);
    ASSERT_TRUE(back.parse(file)) << log.joined().toStdString();
    EXPECT_EQ(back.name, img.name);
    EXPECT_EQ(back.checkMethod, 1u);
    EXPECT_EQ(back.platform, 1u);
    EXPECT_EQ(back.versionMajor, 3);
    EXPECT_EQ(back.versionMinor, 4);
    EXPECT_EQ(back.versionPatch, 5);
    EXPECT_EQ(back.revision, 0xdeadbeefu);
    EXPECT_EQ(back.dataFlags, 0x11u);
    EXPECT_EQ(back.loadAddress, 0x123456789aULL);
    EXPECT_EQ(back.entryAddress, 0x80001000ULL);
    EXPECT_EQ(back.payload, img.payload);
    EXPECT_EQ(back.keyCert, img.keyCert);
    EXPECT_EQ(back.debugCert, img.debugCert);
    EXPECT_EQ(back.develCert, img.develCert);
    // parse keeps the raw bytes in image, and rebuilding gives the same file byte for byte.
    EXPECT_EQ(back.image, file);
    EXPECT_EQ(back.build(), file);
}

TEST(SignedImageBuild, OneBytePayloadPutsKeyCertAt320)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    img.payload = QByteArray(1, 'x');
    img.keyCert = filled(1152, 9);
    const QByteArray file = img.build();
    // 256 + 64 (one byte padded to the grid) + 1152 = 1472.
    ASSERT_EQ(file.size(), 1472);
    EXPECT_EQ(u32At(file, kKeyCertOffset), 320u);
    EXPECT_EQ(file.mid(320), img.keyCert);
}

TEST(SignedImageBuild, LongNameIsCutWithoutTerminator)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    img.name = QString(70, 'n');
    const QByteArray file = img.build();
    // A 70-character name is cut to 64 bytes with no terminating zero, and the format version
    // field is left intact.
    EXPECT_EQ(file.mid(kName, 64), QByteArray(64, 'n'));
    EXPECT_EQ(file.at(kFormatVersion), 1);
    SignedImage back(log.logger);
    ASSERT_TRUE(back.parse(file));
    // Parsing reads the name only up to the end of its 64-byte field.
    EXPECT_EQ(back.name, QString(64, 'n'));
}

TEST(SignedImageBuild, RefusesFieldsThatCannotFormAFile)
{
    struct Case {
        const char* what;
        quint32 headerSize;
        quint32 checkMethod;
        int keyCertSize;
    };
    // Build refuses a header size below 256, above 4096 or not a multiple of 64 (300 is not one).
    // It also refuses check method 2 and a certificate of 100 bytes.
    const Case cases[] = {
        {"header below 256", 192, 0, 0},
        {"header above 4096", 4160, 0, 0},
        {"header off the 64-byte grid", 300, 0, 0},
        {"check method 2", 256, 2, 0},
        {"short certificate", 256, 0, 100},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        RecordingLogger log;
        SignedImage img(log.logger);
        img.headerSize = c.headerSize;
        img.checkMethod = c.checkMethod;
        img.keyCert = QByteArray(c.keyCertSize, 'k');
        EXPECT_TRUE(img.build().isEmpty()) << c.what;
        const QString out = dir.filePath("out.img");
        // save also refuses these images, logs the same single line and creates no file.
        EXPECT_FALSE(img.save(out)) << c.what;
        EXPECT_EQ(log.joined(), QString("failed to create simage")) << c.what;
        EXPECT_FALSE(QFile::exists(out)) << c.what;
    }
    // The largest header on the grid is still accepted.
    RecordingLogger log;
    SignedImage img(log.logger);
    img.headerSize = 4096;
    // 4096 is 64 × 64, the top of the accepted range.
    EXPECT_EQ(img.build().size(), 4096);
}

TEST(SignedImageBuild, DebugCertWithoutKeyCertIsBuiltButNotParsed)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    img.payload = QByteArray(10, 'p');
    img.debugCert = filled(1152, 5);
    const QByteArray file = img.build();
    // build still places a debug certificate with no key certificate: 10 payload bytes are padded
    // to 64, so it sits at 320. parse then rejects the file.
    EXPECT_EQ(u32At(file, kDebugCertOffset), 256u + 64);
    SignedImage back(log.logger);
    EXPECT_FALSE(back.parse(file));
    EXPECT_EQ(log.joined(), QString("debug cert without key cert"));
}

TEST(SignedImageBuild, ChangedCheckMethodRecomputesChecksOnly)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    img.payload = QByteArray(64, 'p');
    img.keyCert = filled(1152, 6);
    const QByteArray crcFile = img.build();
    img.checkMethod = 1;
    const QByteArray shaFile = img.build();
    EXPECT_EQ(u32At(crcFile, kPayloadCheck), crc32(crcFile.mid(256)));
    EXPECT_EQ(shaFile.mid(kPayloadCheck, 32), QCryptographicHash::hash(shaFile.mid(256), QCryptographicHash::Sha256));
    // Only the check fields differ between the two builds; payload and certificates are identical.
    EXPECT_EQ(crcFile.mid(256), shaFile.mid(256));
}

TEST(SignedImageChecks, ComputeAndVerify)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    uchar out[32];
    const QByteArray data("123456789");

    img.checkMethod = 0;
    img.computeCheck(data.constData(), uint(data.size()), out);
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(qFromLittleEndian<quint32>(out), 0xCBF43926u);
    EXPECT_TRUE(img.verifyCheck(data.constData(), uint(data.size()), out));
    // Changing a byte past the 4 CRC bytes still fails, so verification compares all 32 bytes of
    // the field.
    out[31] = 1;
    EXPECT_FALSE(img.verifyCheck(data.constData(), uint(data.size()), out));

    img.checkMethod = 1;
    // A null pointer gives the SHA-256 of empty input whatever the length passed.
    img.computeCheck(nullptr, 5, out);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 32),
              QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256));

    img.checkMethod = 7;
    // An unknown method yields 32 zero bytes.
    img.checkValue(data, out);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 32), QByteArray(32, '\0'));
}

namespace {

// A valid image with a payload and three (unsigned) certificates.
QByteArray validFile()
{
    // The file is 256 + 256 (200 padded) + 3 × 1152 = 3968 bytes. The key certificate sits at 512,
    // the debug one at 1664 and the devel one at 2816.
    RecordingLogger log;
    SignedImage img(log.logger);
    img.name = "valid";
    img.payload = filled(200, 1);
    img.keyCert = filled(1152, 2);
    img.debugCert = filled(1152, 3);
    img.develCert = filled(1152, 4);
    return img.build();
}

} // namespace

TEST(SignedImageParse, RefusesEachBrokenHeaderField)
{
    struct Case {
        const char* what;
        int offset;        // -1: no field change
        quint32 value;
        int resize;        // new file size (-1: empty), or 0
        const char* message;
        QString reason;    // said first when the file is named: "x.img" and what is wrong
    };
    const QByteArray good = validFile();
    const int size = good.size();
    const QString n = QString::number(size);
    // With size 3968, the payload case puts 3968 bytes at 256, ending at 4224, past the file.
    // Offset 0xFFFFFFF0 plus 200 wraps past 32 bits and is still refused. The format version case
    // writes a 32-bit value into a 16-bit field, zeroing the one after it.
    const Case cases[] = {
        {"empty", -1, 0, -1, "simage is too short", "x.img is empty: a simage of at least 256 bytes expected"},
        {"255 bytes", -1, 0, 255, "simage is too short", "x.img: 255 bytes, a simage holds at least 256"},
        {"header size above 4096", kHeaderSize, 4160, 0, "simage is too short",
         "x.img: offset 124: header size 4160, at most 4096 and the file's " + n + " bytes expected"},
        {"header size beyond the file", kHeaderSize, 512, 256, "simage is too short",
         "x.img: offset 124: header size 512, at most 4096 and the file's 256 bytes expected"},
        {"header size below 256", kHeaderSize, 128, 0, "invalid simage header",
         "x.img: offset 124: header size 128, at least 256 expected"},
        {"magic", kMagicOffset, 0x52484958, 0, "invalid simage header",
         "x.img: offset 0: magic 0x52484958, 0x52484953 (SIHR) expected"},
        {"format version (patch zeroed too)", kFormatVersion, 2, 0, "invalid simage header",
         "x.img: offset 104: format version 2, 1 expected"},
        {"image size field", kImageSize, quint32(size) - 64, 0, "invalid simage header",
         QString("x.img: offset 36: image size %1, the file holds %2 bytes").arg(size - 64).arg(size)},
        {"length off the grid", kImageSize, quint32(size) + 1, size + 1, "invalid simage header",
         QString("x.img: offset 36: image size %1, a multiple of 64 expected").arg(size + 1)},
        {"check method", kCheckMethod, 2, 0, "invalid simage header", "x.img: offset 128: check method 2, 0 or 1 expected"},
        {"payload past the end", kPayloadSize, quint32(size), 0, "invalid simage header",
         QString("x.img: offset 164: payload at 256 of %1 bytes runs past the image's %1 bytes").arg(size)},
        {"payload offset overflowing", kPayloadOffset, 0xFFFFFFF0u, 0, "invalid simage header",
         QString("x.img: offset 164: payload at 4294967280 of 200 bytes runs past the image's %1 bytes").arg(size)},
        {"key cert past the end", kKeyCertOffset, quint32(size) - 1000, 0, "invalid simage header",
         QString("x.img: offset 204: key cert at %1 of 1152 bytes runs past the image's %2 bytes")
             .arg(size - 1000).arg(size)},
        {"debug cert past the end", kDebugCertSize, quint32(size), 0, "invalid simage header",
         QString("x.img: offset 220: debug cert at 1664 of %1 bytes runs past the image's %1 bytes").arg(size)},
        {"devel cert past the end", kDevelCertOffset, quint32(size), 0, "invalid simage header",
         QString("x.img: offset 228: devel cert at %1 of 1152 bytes runs past the image's %1 bytes").arg(size)},
        {"priv data size", kPrivDataSize, 4, 0, "invalid simage header", "x.img: offset 196: priv data of 4 bytes, none expected"},
        {"priv data cert size", kPrivCertSize, 4, 0, "invalid simage header",
         "x.img: offset 216: priv data cert of 4 bytes, none expected"},
        {"priv data cert past the end", kPrivCertOffset, quint32(size) + 1, 0, "invalid simage header",
         QString("x.img: offset 212: priv data cert at %1 of 0 bytes runs past the image's %2 bytes")
             .arg(size + 1).arg(size)},
        {"devel without debug", kDebugCertSize, 0, 0, "devel cert without debug cert",
         "x.img: offset 232: a devel cert of 1152 bytes without a debug cert"},
        {"debug without key", kKeyCertSize, 0, 0, "debug cert without key cert",
         "x.img: offset 224: a debug cert of 1152 bytes without a key cert"},
    };
    for (const Case& c : cases) {
        QByteArray bytes = good;
        // A resize of -1 empties the file; 0 keeps the good size.
        if (c.resize)
            bytes.resize(c.resize < 0 ? 0 : c.resize);
        if (c.offset >= 0)
            setU32(bytes, c.offset, c.value);
        // Bytes of no file: the format's own words alone.
        RecordingLogger log;
        SignedImage img(log.logger);
        img.name = "before";
        // A failed parse keeps the model's fields as they were but still stores the bytes in
        // image.
        EXPECT_FALSE(img.parse(bytes)) << c.what;
        EXPECT_EQ(log.joined(), QString(c.message)) << c.what;
        EXPECT_EQ(img.name, QString("before")) << c.what;
        EXPECT_TRUE(img.keyCert.isEmpty()) << c.what;
        EXPECT_EQ(img.image, bytes) << c.what;
        // A file's: what is wrong with it, by file and offset, first.
        RecordingLogger named;
        SignedImage fromFile(named.logger);
        // With a file name, the line saying what is wrong comes first, then the format's message.
        EXPECT_FALSE(fromFile.parse(bytes, "x.img")) << c.what;
        EXPECT_EQ(named.joined(), c.reason + "\n" + c.message) << c.what;
    }
}

TEST(SignedImageParse, OddCertificateSizeParsesButCannotBeSaved)
{
    QByteArray bytes = validFile();
    // 64 is on the 64-byte grid, so parse accepts it, but build refuses a short certificate, so
    // save fails.
    setU32(bytes, kDevelCertSize, 64);
    RecordingLogger log;
    SignedImage img(log.logger);
    ASSERT_TRUE(img.parse(bytes));
    EXPECT_EQ(img.develCert.size(), 64);
    QTemporaryDir dir;
    EXPECT_FALSE(img.save(dir.filePath("x.img")));
    EXPECT_EQ(log.joined(), QString("failed to create simage"));
}

TEST(SignedImageFiles, LoadAndSaveReportTheirFiles)
{
    QTemporaryDir dir;
    RecordingLogger log;
    SignedImage img(log.logger);
    img.payload = "abc";
    const QString path = dir.filePath("a.img");
    // save then load returns the 3-byte payload unchanged.
    ASSERT_TRUE(img.save(path));
    SignedImage back(log.logger);
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(back.payload, QByteArray("abc"));

    const QString missing = dir.filePath("missing.img");
    EXPECT_FALSE(back.load(missing));
    EXPECT_EQ(log.lines->last(), "failed to open " + missing + " for read: no such file or directory");

    // A directory cannot be written as a file: reported, never a success.
    const QString blocked = dir.filePath("sub");
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    // With a directory at the target path, save fails and logs a line starting with "failed to ".
    EXPECT_FALSE(img.save(blocked));
    EXPECT_TRUE(log.lines->last().startsWith("failed to "));
}
