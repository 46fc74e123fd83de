/*
 * Maps EC curve codes to names, mbedTLS group ids and sizes, and reads and writes the fixed
 * 1152-byte certificate buffer at named offsets. Around mbedTLS, it moves keys between PEM files,
 * key contexts and the certificate's raw key area, and signs and verifies the SHA-256 of the
 * certificate's signed part. Small holders free mbedTLS contexts and wipe buffers that held key
 * bytes, and each signing or key generation seeds a generator of its own. Key files go through an
 * OutputFileSet that is committed only after every write succeeds. The signers read the pkType and
 * curve code from the certificate, so exportRawPublicKey must fill the key area before signing.
 */
#include "ImageCert.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "FileIo.h"

#include <QCryptographicHash>

#include <cstring>
#include <vector>

#include <mbedtls/asn1.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

// The three tables share the codes 3 to 10, so a code found in one is found in the others.
const EnumNameTable curveNameTable = {
    {3, "secp192k1"}, {4, "secp192r1"}, {5, "secp224k1"}, {6, "secp224r1"},
    {7, "secp256k1"}, {8, "secp256r1"}, {9, "secp384r1"}, {10, "secp521r1"},
};

const QMap<int, int> curveGroupIdTable = {
    {3, MBEDTLS_ECP_DP_SECP192K1}, {4, MBEDTLS_ECP_DP_SECP192R1},
    {5, MBEDTLS_ECP_DP_SECP224K1}, {6, MBEDTLS_ECP_DP_SECP224R1},
    {7, MBEDTLS_ECP_DP_SECP256K1}, {8, MBEDTLS_ECP_DP_SECP256R1},
    {9, MBEDTLS_ECP_DP_SECP384R1}, {10, MBEDTLS_ECP_DP_SECP521R1},
};

const QMap<int, int> curveBitsTable = {
    {3, 192}, {4, 192}, {5, 224}, {6, 224}, {7, 256}, {8, 256}, {9, 384}, {10, 521},
};

QString curveName(int code)
{
    return enumName(code, curveNameTable);
}

int curveFromName(const QString& name)
{
    return enumValue(name, curveNameTable);
}

QStringList curveNames()
{
    return enumNames(curveNameTable);
}

uint curveByteLength(int code)
{
    auto it = curveBitsTable.constFind(code);
    // Rounds bits up to whole bytes: 256 bits give (256 + 7) / 8 = 32, and 521 bits give 528 / 8 =
    // 66.
    return it == curveBitsTable.constEnd() ? 0 : uint(it.value() + 7) / 8;
}

ImageCert::ImageCert(const QByteArray& bytes)
{
    // Zero-filled first, so an input shorter than kSize gives an all-zero certificate rather than
    // a partial copy; bytes past kSize are ignored.
    bytes_.fill(0);
    if (bytes.size() >= kSize)
        memcpy(bytes_.data(), bytes.constData(), kSize);
}

QByteArray ImageCert::toByteArray() const
{
    return QByteArray(reinterpret_cast<const char*>(bytes_.data()), kSize);
}

quint32 ImageCert::u32(int offset) const
{
    // The offset is not checked; callers keep offset + 4 within kSize.
    return ByteReader::u32At(bytes_.data() + offset);
}

quint64 ImageCert::u64(int offset) const
{
    return ByteReader::u64At(bytes_.data() + offset);
}

void ImageCert::setU32(int offset, quint32 value)
{
    ByteWriter::putU32(bytes_.data() + offset, value);
}

void ImageCert::setU64(int offset, quint64 value)
{
    ByteWriter::putU64(bytes_.data() + offset, value);
}

QByteArray ImageCert::bytes(int offset, int size) const
{
    return QByteArray(reinterpret_cast<const char*>(bytes_.data()) + offset, size);
}

void ImageCert::setBytes(int offset, const QByteArray& value, int size)
{
    // Copies min(size, value.size()): for example, size 32 with a 20-byte value copies 20 bytes
    // and leaves the next 12 untouched.
    memcpy(bytes_.data() + offset, value.constData(), size_t(qMin(size, value.size())));
}

QByteArray ImageCert::signedDigest() const
{
    // The signature area ends before kSigned, so writing a signature never changes the digest it
    // was made over.
    return QCryptographicHash::hash(bytes(kSigned, kSignedSize), QCryptographicHash::Sha256);
}

namespace {

// A fresh CTR-DRBG over the platform entropy source; freeing wipes both.
class RandomSource
{
public:
    // Both contexts are initialised before any use, so the destructor's frees hold even when
    // seeding is never called or fails.
    RandomSource()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~RandomSource()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;

    bool seed(const Logger& log, const char* personalisation)
    {
        // The personalisation text is mixed into the seed, keeping generators for different
        // purposes apart; strlen leaves out the terminating zero.
        int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                        reinterpret_cast<const uchar*>(personalisation),
                                        strlen(personalisation));
        if (ret != 0) {
            log.error("failed at mbedtls_ctr_drbg_seed -0x%04x", -ret);
            return false;
        }
        return true;
    }

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

// One personalisation each for key generation, RSA signing and ECDSA signing.
const char kKeygenSeed[] = "korvex simage keygen";
const char kRsaSignSeed[] = "korvex simage rsa sign";
const char kEcdsaSignSeed[] = "korvex simage ecdsa sign";

class Mpi
{
public:
    // Owns one mbedTLS big number, initialised on construction and freed on destruction; copying
    // is deleted so no two holders free the same number.
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    mbedtls_mpi v;
};

// Wipes a buffer that held key material when it goes out of scope.
class WipedBuffer
{
public:
    // Starts zeroed, so bytes the library does not write stay zero; writePem relies on this to
    // find the end of the PEM text.
    explicit WipedBuffer(size_t size) : bytes(size, 0) {}
    ~WipedBuffer() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    uchar* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    std::vector<uchar> bytes;
};

bool isEcKind(mbedtls_pk_type_t type)
{
    // Both EC types that mbedTLS can report are treated alike by export and signing.
    return type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA;
}

constexpr size_t kPemBufferSize = 16000;
// Largest key file read: a PEM key is a few KiB.
constexpr qint64 kMaxKeyFileSize = 1 << 20;
// Bigger than the 512-byte limit of the certificate; an RSA key longer than this buffer is refused
// before signing.
constexpr size_t kSignatureBufferSize = 1024;
// Largest DER ECDSA signature for a 521-bit curve: each INTEGER is 1 tag + 1 length + up to 67
// content bytes (66 plus a sign byte) = 69; two make 138; the SEQUENCE adds a tag and a 2-byte
// length, giving 141.
constexpr size_t kDerSignatureSize = 141;

// The key joins `files`; its bytes are on disk when this returns true.
bool writePem(const Logger& log, mbedtls_pk_context* pk, OutputFileSet& files, const QString& path, bool isPrivate,
              bool mustNotExist = false)
{
    // Wiped on return because a private PEM holds the key itself.
    WipedBuffer pem(kPemBufferSize);
    int ret = isPrivate ? mbedtls_pk_write_key_pem(pk, pem.data(), pem.size())
                        : mbedtls_pk_write_pubkey_pem(pk, pem.data(), pem.size());
    if (ret != 0) {
        log.error(isPrivate ? "failed at mbedtls_pk_write_key_pem -0x%04x"
                            : "failed at mbedtls_pk_write_pubkey_pem -0x%04x",
                  -ret);
        return false;
    }
    // mbedTLS ends the PEM with a zero byte; strnlen finds the text length within the buffer, so
    // the terminator is not written.
    size_t length = strnlen(reinterpret_cast<const char*>(pem.data()), pem.size());

    OutputFile& out = files.output(path, OutputFileSet::Kind::Named);
    // With mustNotExist, an existing file at `path` makes the write fail, as generateRsaKeyPair's
    // header describes.
    if (mustNotExist)
        out.setMustNotExist();
    if (!out.open()) {
        log.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    // Owner only, set before any key byte reaches the file.
    if (isPrivate)
        out.setOwnerOnly();
    out.write(reinterpret_cast<const char*>(pem.data()), qint64(length));
    if (!out.finishWriting()) {
        log.error("failed to write %s%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}

bool readPem(const Logger& log, mbedtls_pk_context* pk, const QString& path, bool isPrivate)
{
    QByteArray bytes;
    // Files larger than kMaxKeyFileSize are refused by readInputFile.
    if (!readInputFile(log, path, bytes, kMaxKeyFileSize))
        return false;
    // mbedTLS wants the PEM text with its terminating zero counted.
    WipedBuffer text(size_t(bytes.size()) + 1);
    // For example, a 1700-byte file gives a 1701-byte buffer whose last byte is the zero that
    // mbedTLS counts.
    memcpy(text.data(), bytes.constData(), size_t(bytes.size()));
    // Zeroize keeps the array's size, so the isEmpty test below still tells whether the file
    // itself was empty.
    mbedtls_platform_zeroize(bytes.data(), size_t(bytes.size()));

    int ret = isPrivate ? mbedtls_pk_parse_key(pk, text.data(), text.size(), nullptr, 0)
                        : mbedtls_pk_parse_public_key(pk, text.data(), text.size());
    if (ret != 0) {
        // Several key files feed one signing: what is wrong with which one
        // goes first, then the library's code.
        const QByteArray name = path.toUtf8();
        const char* kind = isPrivate ? "private" : "public";
        if (bytes.isEmpty()) {
            log.error("%s is empty: a PEM %s key expected", name.constData(), kind);
        } else {
            char cause[200];
            // Turns the library code into text; the 200-byte buffer bounds the message.
            mbedtls_strerror(ret, cause, sizeof cause);
            log.error("%s is not a PEM %s key: %s", name.constData(), kind, cause);
        }
        log.error(isPrivate ? "failed at mbedtls_pk_parse_key -0x%04x, %s"
                            : "failed at mbedtls_pk_parse_public_key -0x%04x, %s",
                  -ret, name.constData());
        return false;
    }
    return true;
}

bool writeBinary(const Logger& log, const mbedtls_mpi* value, uchar* at, size_t size)
{
    // Writes the number big-endian, padded with leading zeros to `size`; it fails when the number
    // needs more than `size` bytes.
    int ret = mbedtls_mpi_write_binary(value, at, size);
    if (ret != 0) {
        log.error("failed at mbedtls_mpi_write_binary -0x%04x", -ret);
        return false;
    }
    return true;
}

bool readBinary(const Logger& log, mbedtls_mpi* value, const uchar* at, size_t size)
{
    int ret = mbedtls_mpi_read_binary(value, at, size);
    if (ret != 0) {
        log.error("failed at mbedtls_mpi_read_binary -0x%04x", -ret);
        return false;
    }
    return true;
}

bool setupPk(const Logger& log, mbedtls_pk_context* pk, mbedtls_pk_type_t type)
{
    // The context must be freshly initialised, because mbedTLS refuses to set up a context that
    // already has a type.
    int ret = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(type));
    if (ret != 0) {
        log.error("failed at mbedtls_pk_setup -0x%04x", -ret);
        return false;
    }
    return true;
}

int rsaPadding(quint32 pkType)
{
    // Only PkTypeRsaPkcs1v15 selects v1.5; PkTypeRsaPss and any other value select v2.1 (PSS).
    return pkType == PkTypeRsaPkcs1v15 ? MBEDTLS_RSA_PKCS_V15 : MBEDTLS_RSA_PKCS_V21;
}

// Signs the digest with a generator seeded for this signature alone.
bool signWithPk(const Logger& log, mbedtls_pk_context* pk, const char* seed, const QByteArray& sha256,
                WipedBuffer& signature, size_t& length)
{
    // A new generator per call, seeded with the caller's personalisation.
    RandomSource random;
    if (!random.seed(log, seed))
        return false;
    length = 0;
    // mbedTLS sets `length` to the size it wrote into `signature`.
    int ret = mbedtls_pk_sign(pk, MBEDTLS_MD_SHA256, reinterpret_cast<const uchar*>(sha256.constData()),
                              size_t(sha256.size()), signature.data(), &length, mbedtls_ctr_drbg_random,
                              &random.drbg);
    if (ret != 0) {
        log.error("failed at mbedtls_pk_sign -0x%04x", -ret);
        return false;
    }
    return true;
}

} // namespace

bool writePrivateKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path)
{
    OutputFileSet files(log);
    // A set of its own, so the single file is committed only after it has been written in full.
    return writePem(log, pk, files, path, true) && files.commit();
}

bool writePublicKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path)
{
    OutputFileSet files(log);
    return writePem(log, pk, files, path, false) && files.commit();
}

namespace {

// Both halves go in place together: never a private key without its
// public one.
bool writeKeyPair(const Logger& log, mbedtls_pk_context* pk, const QString& priPem, const QString& pubPem,
                  bool newFiles)
{
    OutputFileSet files(log);
    // The && chain stops at the first failure, so commit is reached only when both PEM files were
    // written.
    return writePem(log, pk, files, priPem, true, newFiles) && writePem(log, pk, files, pubPem, false, newFiles) &&
           files.commit();
}

} // namespace

bool readPublicKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path)
{
    return readPem(log, pk, path, false);
}

bool readPrivateKeyPem(const Logger& log, mbedtls_pk_context* pk, const QString& path)
{
    return readPem(log, pk, path, true);
}

bool exportRawPublicKey(const Logger& log, mbedtls_pk_context* pk, ImageCert& cert)
{
    const mbedtls_pk_type_t type = mbedtls_pk_get_type(pk);
    uchar* raw = cert.data();
    // RSA raw layout: a u32 modulus length at 0, the exponent in 4 bytes at 4 and the modulus at
    // 8, up to 512 bytes, for 520 bytes in all. For example, a 2048-bit key stores length 256 and
    // its modulus in bytes 8 to 263.
    if (type == MBEDTLS_PK_RSA) {
        Mpi n, e;
        int ret = mbedtls_rsa_export(mbedtls_pk_rsa(*pk), &n.v, nullptr, nullptr, nullptr, &e.v);
        if (ret != 0) {
            log.error("failed at mbedtls_rsa_export -0x%04x", -ret);
            return false;
        }
        const size_t length = mbedtls_mpi_size(&n.v);
        if (length > size_t(ImageCert::kRsaMaxBytes)) {
            log.error("invalid rsa public key length %d", int(length));
            return false;
        }
        // Zeroes all 520 bytes, so a modulus shorter than 512 bytes leaves zeros after it and no
        // bytes from an earlier key.
        memset(raw, 0, ImageCert::kRawKeySize);
        // RSA keys always export as PKCS#1 v1.5, so rsaSignDigest later picks v1.5 padding from
        // this field.
        cert.setU32(ImageCert::kPkType, PkTypeRsaPkcs1v15);
        cert.setU32(ImageCert::kRsaLength, quint32(length));
        return writeBinary(log, &e.v, raw + ImageCert::kRsaExponent, 4)
            && writeBinary(log, &n.v, raw + ImageCert::kRsaModulus, length);
    }
    // EC raw layout: X at 0 and Y at 80, each padded to the curve's byte length, and the curve
    // code at 160, giving 164 bytes. For P-256 (code 8), X fills bytes 0 to 31 and Y bytes 80 to
    // 111.
    if (isEcKind(type)) {
        const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk);
        memset(raw, 0, ImageCert::kRawKeySize);
        cert.setU32(ImageCert::kPkType, PkTypeEcdsa);
        int code = -1;
        // A reverse lookup from the key's group id to the certificate's curve code.
        for (auto it = curveGroupIdTable.constBegin(); it != curveGroupIdTable.constEnd(); ++it) {
            if (it.value() == int(ec->grp.id)) {
                code = it.key();
                break;
            }
        }
        // Stored here because ecdsaSignDigest and ecdsaVerifyDigest size r and s from this code.
        cert.setU32(ImageCert::kEcCurve, quint32(code));
        const size_t length = curveByteLength(code);
        return writeBinary(log, &ec->Q.X, raw + ImageCert::kEcX, length)
            && writeBinary(log, &ec->Q.Y, raw + ImageCert::kEcY, length);
    }
    log.error("invalid pk type %d", int(type));
    return false;
}

bool importRawPublicKey(const Logger& log, mbedtls_pk_context* pk, const ImageCert& cert)
{
    // `pk` must be freshly initialised, since setupPk runs on it.
    const quint32 pkType = cert.pkType();
    const uchar* raw = cert.data();
    // Both RSA types share one raw layout; only the padding set from pkType differs.
    if (pkType == PkTypeRsaPkcs1v15 || pkType == PkTypeRsaPss) {
        const quint32 length = cert.u32(ImageCert::kRsaLength);
        if (length > quint32(ImageCert::kRsaMaxBytes)) {
            log.error("invalid rsa public key length %d", int(length));
            return false;
        }
        if (!setupPk(log, pk, MBEDTLS_PK_RSA))
            return false;
        mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk);
        mbedtls_rsa_set_padding(rsa, rsaPadding(pkType), MBEDTLS_MD_SHA256);
        Mpi n, e;
        if (!readBinary(log, &n.v, raw + ImageCert::kRsaModulus, length)
            || !readBinary(log, &e.v, raw + ImageCert::kRsaExponent, 4))
            return false;
        int ret = mbedtls_rsa_import(rsa, &n.v, nullptr, nullptr, nullptr, &e.v);
        if (ret != 0) {
            log.error("failed at mbedtls_rsa_import -0x%04x", -ret);
            return false;
        }
        // Sets the key length from N and refuses a modulus that cannot be one.
        ret = mbedtls_rsa_complete(rsa);
        if (ret != 0) {
            log.error("failed at mbedtls_rsa_complete -0x%04x", -ret);
            return false;
        }
        return true;
    }
    if (pkType == PkTypeEcdsa) {
        const int code = int(cert.u32(ImageCert::kEcCurve));
        // 0 stands for absent, since mbedTLS numbers no real group 0.
        const int group = curveGroupIdTable.value(code, 0);
        if (group == 0) {
            log.error("invalid ec curve");
            return false;
        }
        if (!setupPk(log, pk, MBEDTLS_PK_ECKEY))
            return false;
        mbedtls_ecp_keypair* ec = mbedtls_pk_ec(*pk);
        int ret = mbedtls_ecp_group_load(&ec->grp, mbedtls_ecp_group_id(group));
        if (ret != 0) {
            log.error("failed at mbedtls_ecp_group_load -0x%04x", -ret);
            return false;
        }
        const size_t length = curveByteLength(code);
        if (!readBinary(log, &ec->Q.X, raw + ImageCert::kEcX, length)
            || !readBinary(log, &ec->Q.Y, raw + ImageCert::kEcY, length))
            return false;
        // mbedTLS keeps points in projective form, so Z = 1 makes (X, Y) the affine point.
        mbedtls_mpi_lset(&ec->Q.Z, 1);
        return true;
    }
    // Any other pkType fails here without a log message.
    return false;
}

bool rawPublicKeyFromPem(const Logger& log, const QString& pubPem, QByteArray& raw)
{
    PkContext key;
    if (!readPublicKeyPem(log, &key.pk, pubPem))
        return false;
    ImageCert cert;
    if (!exportRawPublicKey(log, &key.pk, cert))
        return false;
    // Leading bytes sized by type, the same sizes rawPublicKeyHash uses, so a PEM key and a
    // certificate holding it hash alike.
    raw = cert.bytes(0, cert.pkType() == PkTypeEcdsa ? ImageCert::kRawEcKeySize : ImageCert::kRawKeySize);
    return true;
}

bool publicKeyHashFromPem(const Logger& log, const QString& pubPem, QByteArray& hash)
{
    QByteArray raw;
    if (!rawPublicKeyFromPem(log, pubPem, raw))
        return false;
    hash = QCryptographicHash::hash(raw, QCryptographicHash::Sha256);
    return true;
}

bool rawPublicKeyHash(const Logger& log, const ImageCert& cert, QByteArray& hash)
{
    int size;
    switch (cert.pkType()) {
    // Any type outside these three is refused, so the hash always covers the layout that matches
    // the type.
    case PkTypeEcdsa: size = ImageCert::kRawEcKeySize; break;
    case PkTypeRsaPkcs1v15:
    case PkTypeRsaPss: size = ImageCert::kRawKeySize; break;
    default:
        log.error("invalid pk type %d", int(cert.pkType()));
        return false;
    }
    hash = QCryptographicHash::hash(cert.bytes(0, size), QCryptographicHash::Sha256);
    return true;
}

bool rawPublicKeyMatches(const Logger& log, const ImageCert& cert, const QByteArray& expected)
{
    QByteArray hash;
    // Both an unknown pkType and a different hash give false.
    return rawPublicKeyHash(log, cert, hash) && hash == expected;
}

bool rsaSignDigest(const Logger& log, mbedtls_pk_context* pk, const QByteArray& sha256, ImageCert& cert)
{
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA) {
        log.error("invalid pk type %d", int(mbedtls_pk_get_type(pk)));
        return false;
    }
    // Padding comes from the certificate's pkType, which exportRawPublicKey must already have set.
    mbedtls_rsa_set_padding(mbedtls_pk_rsa(*pk), rsaPadding(cert.pkType()), MBEDTLS_MD_SHA256);
    // mbedTLS writes a whole modulus worth of signature.
    if (mbedtls_pk_get_len(pk) > kSignatureBufferSize) {
        log.error("invalid rsa signature len %d", int(mbedtls_pk_get_len(pk)));
        return false;
    }
    WipedBuffer signature(kSignatureBufferSize);
    size_t length = 0;
    // A signature of length 512 ends at 524 + 512 = 1036, exactly where the signed part begins.
    if (!signWithPk(log, pk, kRsaSignSeed, sha256, signature, length))
        return false;
    if (length > size_t(ImageCert::kRsaMaxBytes)) {
        log.error("invalid rsa signature len %d", int(length));
        return false;
    }
    // Clears 516 bytes (520 to 1035), so no bytes of an earlier or longer signature remain.
    memset(cert.data() + ImageCert::kSignature, 0, ImageCert::kSignatureArea);
    cert.setU32(ImageCert::kRsaSigLength, quint32(length));
    memcpy(cert.data() + ImageCert::kRsaSigBytes, signature.data(), length);
    return true;
}

bool ecdsaSignDigest(const Logger& log, mbedtls_pk_context* pk, const QByteArray& sha256, ImageCert& cert)
{
    if (!isEcKind(mbedtls_pk_get_type(pk))) {
        log.error("invalid pk type %d", int(mbedtls_pk_get_type(pk)));
        return false;
    }
    WipedBuffer signature(kSignatureBufferSize);
    size_t length = 0;
    // mbedTLS returns ECDSA as DER SEQUENCE { r, s }; the steps below unpack it into the
    // fixed-width slots.
    if (!signWithPk(log, pk, kEcdsaSignSeed, sha256, signature, length))
        return false;

    uchar* p = signature.data();
    const uchar* end = p + length;
    size_t sequenceLength = 0;
    int ret = mbedtls_asn1_get_tag(&p, end, &sequenceLength, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    // The sequence must span exactly the returned bytes; any leftover or missing bytes count as a
    // length mismatch.
    if (ret == 0 && p + sequenceLength != end)
        ret = MBEDTLS_ERR_ASN1_LENGTH_MISMATCH;
    if (ret != 0) {
        log.error("failed at mbedtls_asn1_get_tag -0x%04x", -ret);
        return false;
    }
    Mpi r, s;
    ret = mbedtls_asn1_get_mpi(&p, end, &r.v);
    if (ret == 0)
        ret = mbedtls_asn1_get_mpi(&p, end, &s.v);
    if (ret != 0) {
        log.error("failed at mbedtls_asn1_get_mpi -0x%04x", -ret);
        return false;
    }
    memset(cert.data() + ImageCert::kSignature, 0, ImageCert::kSignatureArea);
    // The width comes from the certificate's curve code. For P-521 (66 bytes), r fills 520 to 585
    // and s fills 600 to 665.
    const size_t coordinate = curveByteLength(int(cert.u32(ImageCert::kEcCurve)));
    return writeBinary(log, &r.v, cert.data() + ImageCert::kEcdsaR, coordinate)
        && writeBinary(log, &s.v, cert.data() + ImageCert::kEcdsaS, coordinate);
}

bool ecdsaVerifyDigest(const Logger& log, mbedtls_pk_context* pk, const QByteArray& sha256, const ImageCert& cert)
{
    // The same curve code and width as the signer, so r and s are read back from the same slots.
    const size_t coordinate = curveByteLength(int(cert.u32(ImageCert::kEcCurve)));
    Mpi r, s;
    if (!readBinary(log, &r.v, cert.data() + ImageCert::kEcdsaR, coordinate)
        || !readBinary(log, &s.v, cert.data() + ImageCert::kEcdsaS, coordinate))
        return false;

    // DER SEQUENCE { r, s }, written backwards from the end of the buffer.
    uchar der[kDerSignatureSize];
    uchar* p = der + sizeof der;
    size_t total = 0;
    // The ASN.1 writers move `p` backwards and return the bytes written or a negative error.
    // Writing s before r leaves r first in the finished sequence.
    int ret = mbedtls_asn1_write_mpi(&p, der, &s.v);
    if (ret >= 0) {
        total += size_t(ret);
        ret = mbedtls_asn1_write_mpi(&p, der, &r.v);
    }
    if (ret < 0) {
        log.error("failed at mbedtls_asn1_write_mpi -0x%04x", -ret);
        return false;
    }
    total += size_t(ret);
    ret = mbedtls_asn1_write_len(&p, der, total);
    if (ret < 0) {
        log.error("failed at mbedtls_asn1_write_len -0x%04x", -ret);
        return false;
    }
    total += size_t(ret);
    ret = mbedtls_asn1_write_tag(&p, der, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    if (ret < 0) {
        log.error("failed at mbedtls_asn1_write_tag -0x%04x", -ret);
        return false;
    }
    total += size_t(ret);

    // `p` now points at the first byte of the rebuilt DER, and `total` is its length.
    ret = mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, reinterpret_cast<const uchar*>(sha256.constData()),
                            size_t(sha256.size()), p, total);
    if (ret != 0) {
        log.error("failed at mbedtls_pk_verify -0x%04x", -ret);
        return false;
    }
    return true;
}

bool verifyCertSignature(const Logger& log, const ImageCert& cert)
{
    PkContext key;
    // The key comes from the certificate's own key area, and import fails for any pkType other
    // than 0, 1 or 2.
    if (!importRawPublicKey(log, &key.pk, cert))
        return false;
    const QByteArray digest = cert.signedDigest();
    if (cert.pkType() == PkTypeEcdsa)
        return ecdsaVerifyDigest(log, &key.pk, digest, cert);

    // Reaching here means pkType 1 or 2, and import has already set the matching padding.
    const quint32 length = cert.u32(ImageCert::kRsaSigLength);
    if (length > quint32(ImageCert::kRsaMaxBytes)) {
        log.error("invalid rsa signature len %d", int(length));
        return false;
    }
    int ret = mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SHA256, reinterpret_cast<const uchar*>(digest.constData()),
                                size_t(digest.size()), cert.data() + ImageCert::kRsaSigBytes, length);
    if (ret != 0) {
        log.error("failed at mbedtls_pk_verify -0x%04x", -ret);
        return false;
    }
    return true;
}

bool generateRsaKeyPair(const Logger& log, int bits, const QString& priPem, const QString& pubPem, bool newFiles)
{
    RandomSource random;
    if (!random.seed(log, kKeygenSeed))
        return false;
    PkContext key;
    if (!setupPk(log, &key.pk, MBEDTLS_PK_RSA))
        return false;
    // The public exponent is fixed at 65537, and mbedTLS refuses sizes it cannot generate.
    int ret = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.pk), mbedtls_ctr_drbg_random, &random.drbg,
                                  unsigned(bits), 65537);
    if (ret != 0) {
        log.error("failed at mbedtls_rsa_gen_key -0x%04x", -ret);
        return false;
    }
    return writeKeyPair(log, &key.pk, priPem, pubPem, newFiles);
}

bool generateEcKeyPair(const Logger& log, int curveCode, const QString& priPem, const QString& pubPem, bool newFiles)
{
    // A code whose curve mbedTLS does not know gives a null entry and false, with no message.
    const mbedtls_ecp_curve_info* info = mbedtls_ecp_curve_info_from_name(curveName(curveCode).toLatin1().constData());
    if (!info)
        return false;
    RandomSource random;
    if (!random.seed(log, kKeygenSeed))
        return false;
    PkContext key;
    if (!setupPk(log, &key.pk, MBEDTLS_PK_ECKEY))
        return false;
    mbedtls_ecp_keypair* ec = mbedtls_pk_ec(key.pk);
    int ret = mbedtls_ecp_group_load(&ec->grp, info->grp_id);
    if (ret != 0) {
        log.error("failed at mbedtls_ecp_group_load -0x%04x", -ret);
        return false;
    }
    // Draws the private scalar d and computes Q = d·G on the loaded group.
    ret = mbedtls_ecp_gen_keypair(&ec->grp, &ec->d, &ec->Q, mbedtls_ctr_drbg_random, &random.drbg);
    if (ret != 0) {
        log.error("failed at mbedtls_ecp_gen_keypair -0x%04x", -ret);
        return false;
    }
    return writeKeyPair(log, &key.pk, priPem, pubPem, newFiles);
}
