#pragma once

#include "Format.h"
#include "Logger.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <array>

#include <mbedtls/pk.h>

// EC curves a certificate can name: code to name, to mbedTLS group id and
// to size in bits.
extern const EnumNameTable curveNameTable;
extern const QMap<int, int> curveGroupIdTable;
extern const QMap<int, int> curveBitsTable;

QString curveName(int code);
int curveFromName(const QString& name);
QStringList curveNames();
// Bytes of one coordinate of the curve; 0 for a code the tables lack.
uint curveByteLength(int code);

enum ImageCertType { CertTypeKey = 1, CertTypeDebug = 2, CertTypeDevel = 3 };
enum ImagePkType { PkTypeEcdsa = 0, PkTypeRsaPkcs1v15 = 1, PkTypeRsaPss = 2 };

// One 1152-byte certificate. Integers are little-endian; the big numbers of
// the raw public key and of the signature are big-endian.
class ImageCert
{
public:
    static constexpr int kSize = 1152;

    // Raw public key.
    static constexpr int kRawKeySize = 520;      // RSA raw form
    static constexpr int kRawEcKeySize = 164;    // EC raw form
    static constexpr int kRsaLength = 0;
    static constexpr int kRsaExponent = 4;
    static constexpr int kRsaModulus = 8;
    static constexpr int kRsaMaxBytes = 512;
    static constexpr int kEcX = 0;
    static constexpr int kEcY = 80;
    static constexpr int kEcSlot = 80;
    static constexpr int kEcCurve = 160;
    // Signature area.
    static constexpr int kSignature = 520;
    static constexpr int kSignatureArea = 516;
    static constexpr int kRsaSigLength = 520;
    static constexpr int kRsaSigBytes = 524;
    static constexpr int kEcdsaR = 520;
    static constexpr int kEcdsaS = 600;
    // Signed part: everything from the type to the end.
    static constexpr int kCertType = 1036;
    static constexpr int kPkType = 1040;
    static constexpr int kCertSize = 1044;
    static constexpr int kSigned = 1036;
    static constexpr int kSignedSize = kSize - kSigned;
    // Key certificate.
    static constexpr int kDataHash = 1048;
    static constexpr int kDebugKeyHash = 1080;
    static constexpr int kSecurityVersion = 1112;
    static constexpr int kDataSize = 1116;
    static constexpr int kDataFlags = 1120;
    static constexpr int kDataLoad = 1124;
    static constexpr int kDataEntry = 1132;
    // Debug certificate.
    static constexpr int kDevelKeyHash = 1048;
    static constexpr int kDebugMask = 1080;
    // Devel certificate.
    static constexpr int kSocId = 1048;
    static constexpr int kSocIdSize = 32;
    static constexpr int kDevelMask = 1080;

    ImageCert() { bytes_.fill(0); }
    // The first 1152 bytes of `bytes`; all zero when it is shorter.
    explicit ImageCert(const QByteArray& bytes);

    uchar* data() { return bytes_.data(); }
    const uchar* data() const { return bytes_.data(); }
    QByteArray toByteArray() const;

    quint32 u32(int offset) const;
    quint64 u64(int offset) const;
    void setU32(int offset, quint32 value);
    void setU64(int offset, quint64 value);
    QByteArray bytes(int offset, int size) const;
    // Copies at most `size` bytes of `value`; the rest stays as it is.
    void setBytes(int offset, const QByteArray& value, int size);

    quint32 pkType() const { return u32(kPkType); }
    // SHA-256 of the 116 signed bytes.
    QByteArray signedDigest() const;

private:
    std::array<uchar, kSize> bytes_;
};

// Owns an mbedTLS key context; freeing wipes it.
class PkContext
{
public:
    PkContext() { mbedtls_pk_init(&pk); }
    ~PkContext() { mbedtls_pk_free(&pk); }
    PkContext(const PkContext&) = delete;
    PkContext& operator=(const PkContext&) = delete;
    mbedtls_pk_context pk;
};

bool writePrivateKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path);
bool writePublicKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path);
bool readPublicKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path);
bool readPrivateKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path);

// Raw public key into the certificate's key area; pkType 1 for RSA, 0 for EC.
bool exportRawPublicKey(const Logger& log, mbedtls_pk_context* pk, ImageCert& cert);
// Sets up an empty context from the certificate's key area and pkType.
bool importRawPublicKey(const Logger& log, mbedtls_pk_context* pk, const ImageCert& cert);

// Raw public key bytes of a PEM public key: 520 for RSA, 164 for EC.
bool rawPublicKeyFromPem(const Logger& log, const QString& pubPem, QByteArray& raw);
bool publicKeyHashFromPem(const Logger& log, const QString& pubPem, QByteArray& hash);
// SHA-256 of the certificate's raw public key bytes, sized by its pkType.
bool rawPublicKeyHash(const Logger& log, const ImageCert& cert, QByteArray& hash);
bool rawPublicKeyMatches(const Logger& log, const ImageCert& cert, const QByteArray& expected);

bool rsaSignDigest(const Logger& log, mbedtls_pk_context* pk, const QByteArray& sha256, ImageCert& cert);
bool ecdsaSignDigest(const Logger& log, mbedtls_pk_context* pk, const QByteArray& sha256, ImageCert& cert);
bool ecdsaVerifyDigest(const Logger& log, mbedtls_pk_context* pk, const QByteArray& sha256, const ImageCert& cert);
// Signature of the certificate's signed part against its own public key.
bool verifyCertSignature(const Logger& log, const ImageCert& cert);

// With `newFiles`, neither key file may exist when it goes in place (a
// file that appeared while the key was made fails it and stays).
bool generateRsaKeyPair(const Logger& log, int bits, const QString& priPem, const QString& pubPem,
                        bool newFiles = false);
bool generateEcKeyPair(const Logger& log, int curveCode, const QString& priPem, const QString& pubPem,
                       bool newFiles = false);
