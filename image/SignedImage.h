#pragma once

#include "Format.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Payload check methods and platforms an simage header can name.
extern const EnumNameTable checkMethodTable;
extern const EnumNameTable platformTable;

QString checkMethodName(int value);
int checkMethodFromName(const QString& name);
QStringList checkMethodNames();
QString platformName(int value);
int platformFromName(const QString& name);
QStringList platformNames();

// Header layout of an simage file.
namespace SimageHeader {
constexpr quint32 kMagic = 0x52484953; // "SIHR"
constexpr int kMagicOffset = 0;
constexpr int kHeaderCheck = 4;
constexpr int kHeaderChecked = 36;
constexpr int kImageSize = 36;
constexpr int kName = 40;
constexpr int kNameSize = 64;
constexpr int kFormatVersion = 104;
constexpr int kVersionPatch = 106;
constexpr int kVersionMinor = 108;
constexpr int kVersionMajor = 110;
constexpr int kRevision = 112;
constexpr int kPlatform = 116;
constexpr int kTimestamp = 120;
constexpr int kHeaderSize = 124;
constexpr int kCheckMethod = 128;
constexpr int kPayloadCheck = 132;
constexpr int kPayloadOffset = 164;
constexpr int kPayloadSize = 168;
constexpr int kDataFlags = 172;
constexpr int kLoadAddress = 176;
constexpr int kEntryAddress = 184;
constexpr int kPrivDataOffset = 192;
constexpr int kPrivDataSize = 196;
constexpr int kPrivDataWord = 200;
constexpr int kKeyCertOffset = 204;
constexpr int kKeyCertSize = 208;
constexpr int kPrivCertOffset = 212;
constexpr int kPrivCertSize = 216;
constexpr int kDebugCertOffset = 220;
constexpr int kDebugCertSize = 224;
constexpr int kDevelCertOffset = 228;
constexpr int kDevelCertSize = 232;
constexpr int kCheckSize = 32;
constexpr quint32 kMinHeaderSize = 256;
constexpr quint32 kMaxHeaderSize = 4096;
constexpr quint32 kAlign = 64;
} // namespace SimageHeader

// One simage in memory: header values, payload and certificates.
class SignedImage
{
public:
    explicit SignedImage(const Logger& logger);

    // Reads the whole file, then parse().
    bool load(const QString& path);
    // Takes every field from the bytes; on failure the fields are unchanged
    // (only `image` holds the new bytes).
    // A failure names what is wrong first, by `path` and offset, when a
    // path is given.
    bool parse(const QByteArray& bytes, const QString& path = QString());
    // The file bytes, or empty when the fields cannot form a file.
    QByteArray build() const;
    bool save(const QString& path) const;

    void checkValue(const QByteArray& data, uchar out[32]) const;
    void computeCheck(const char* data, uint size, uchar out[32]) const;
    bool verifyCheck(const char* data, uint size, const uchar expected[32]) const;

    bool createKeyCert(uint securityVersion, const QString& rootPriPem, const QString& rootPubPem,
                       const QByteArray& debugKeyHash, bool pkcs1v15);
    bool createKeyCertWithDebugKey(uint securityVersion, const QString& rootPriPem, const QString& rootPubPem,
                                   const QString& debugPubPem, bool pkcs1v15);
    bool createDebugCert(uint debugMask, const QString& debugPriPem, const QString& debugPubPem,
                         const QString& develPubPem, bool pkcs1v15);
    bool createDevelCert(uint develMask, const QByteArray& socId, const QString& develPriPem,
                         const QString& develPubPem, bool pkcs1v15);
    bool verifyKeyCert() const;
    bool verifyDebugCert() const;
    bool verifyDevelCert() const;
    // The stored checks against the bytes parse read.
    bool verifyHeaderCheck() const;
    bool verifyPayloadCheck() const;

    // The header as the file parse read holds it, for listings; the fields
    // above are what build writes.
    struct StoredHeader {
        quint16 formatVersion = 0;
        quint32 imageSize = 0;
        QByteArray name; // up to its first NUL, as stored
        quint32 payloadOffset = 0;
        quint32 payloadSize = 0;
        quint32 privDataOffset = 0;
        quint32 privDataSize = 0;
        quint32 privDataWord = 0;
        quint32 keyCertOffset = 0;
        quint32 keyCertSize = 0;
        quint32 privCertOffset = 0;
        quint32 privCertSize = 0;
        quint32 debugCertOffset = 0;
        quint32 debugCertSize = 0;
        quint32 develCertOffset = 0;
        quint32 develCertSize = 0;
        QByteArray headerCheck;
        QByteArray payloadCheck;
    };

    Logger logger;
    QString name;
    quint32 timestamp;
    quint32 checkMethod = 0;
    quint32 platform = 0;
    quint16 versionMajor = 1;
    quint16 versionMinor = 0;
    quint16 versionPatch = 0;
    quint32 revision = 0;
    quint32 headerSize = SimageHeader::kMinHeaderSize;
    quint32 dataFlags = 0;
    quint64 loadAddress = 0;
    quint64 entryAddress = 0;
    QByteArray payload;
    QByteArray keyCert;
    QByteArray debugCert;
    QByteArray develCert;
    QByteArray image;
    StoredHeader stored;
};
