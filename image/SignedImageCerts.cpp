// Creating and verifying the key, debug and devel certificates of an simage.

#include "ImageCert.h"
#include "SignedImage.h"

#include <QCryptographicHash>

namespace {

// Width of every hash field this file writes or compares, in bytes; it equals the length of a
// SHA-256 digest.
constexpr int kHashSize = 32;

// Gives the data hash that the key cert holds over the whole payload.
QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Reads both keys of a signer and starts the certificate with the public
// key's raw form and kind. A private key that does not belong to the public
// key would sign a certificate that can never verify, so the pair is tested.
bool startCert(const Logger& log, const QString& priPem, const QString& pubPem, bool pkcs1v15,
               ImageCert& cert, PkContext& pri)
{
    // Only the private key goes back to the caller, which later signs with it; the public key is
    // needed just to export its raw form and to test the pair.
    PkContext pub;
    if (!readPublicKeyPem(log, &pub.pk, pubPem) || !readPrivateKeyPem(log, &pri.pk, priPem))
        return false;
    if (!exportRawPublicKey(log, &pub.pk, cert))
        return false;
    // For an RSA key, the caller chooses the padding: unless pkcs1v15 is set, the stored kind
    // becomes PSS, and signCert signs with that kind. Other key kinds are left as exported.
    if (cert.pkType() == PkTypeRsaPkcs1v15 && !pkcs1v15)
        cert.setU32(ImageCert::kPkType, PkTypeRsaPss);
    int ret = mbedtls_pk_check_pair(&pub.pk, &pri.pk);
    if (ret != 0) {
        // mbedtls error codes are negative, so the negated value prints in the usual -0x form.
        log.error("failed at mbedtls_pk_check_pair -0x%04x, %s and %s", -ret, priPem.toUtf8().constData(),
                  pubPem.toUtf8().constData());
        return false;
    }
    return true;
}

bool signCert(const Logger& log, PkContext& pri, ImageCert& cert)
{
    // The digest is taken once, here, so callers set every cert field before this call; a field
    // changed afterwards would not be covered by the signature.
    const QByteArray digest = cert.signedDigest();
    // ECDSA keys take the ECDSA path; every other kind, PKCS#1 v1.5 or PSS, goes to the RSA
    // signer.
    if (cert.pkType() == PkTypeEcdsa)
        return ecdsaSignDigest(log, &pri.pk, digest, cert);
    return rsaSignDigest(log, &pri.pk, digest, cert);
}

// Starts a cert signed by the key whose hash the (whole) `parent` cert holds
// at `hashAt`: the signer's public key must match that hash.
bool startChildCert(const Logger& log, const QByteArray& parent, int hashAt, const char* mismatch,
                    const QString& priPem, const QString& pubPem, bool pkcs1v15, ImageCert& cert, PkContext& pri)
{
    // startCert runs first because it puts the signer's raw public key into `cert`, and that key
    // is what gets compared with the hash the parent holds.
    if (!startCert(log, priPem, pubPem, pkcs1v15, cert, pri))
        return false;
    if (!rawPublicKeyMatches(log, cert, ImageCert(parent).bytes(hashAt, kHashSize))) {
        log.error("%s", mismatch);
        return false;
    }
    return true;
}

// Every cert of the chain up to the one verified must be whole.
bool chainIsWhole(const Logger& log, std::initializer_list<const QByteArray*> chain)
{
    // Messages are picked by position in the chain, so a chain of at most three entries stays
    // inside this array. For example, {&keyCert, &debugCert} with an empty debug cert stops at
    // level 1 and reports "debug cert is invalid".
    static const char* const invalid[] = {"key cert is invalid", "debug cert is invalid", "devel cert is invalid"};
    int level = 0;
    for (const QByteArray* cert : chain) {
        if (cert->size() != ImageCert::kSize) {
            log.error("%s", invalid[level]);
            return false;
        }
        ++level;
    }
    return true;
}

// A cert signed by the key whose hash `parent` holds at `hashAt`.
bool verifyChildCert(const Logger& log, const QByteArray& child, const QByteArray& parent, int hashAt)
{
    // Checks only that the child's key matches the parent's hash and that the child's own
    // signature holds; the parent's signature is not checked here.
    const ImageCert cert(child);
    if (!rawPublicKeyMatches(log, cert, ImageCert(parent).bytes(hashAt, kHashSize)))
        return false;
    return verifyCertSignature(log, cert);
}

} // namespace

// The cert records the current payload hash, payload size, data flags and load and entry
// addresses. The payload and these fields must therefore be final first, since verifyKeyCert
// compares each one again.
bool SignedImage::createKeyCert(uint securityVersion, const QString& rootPriPem, const QString& rootPubPem,
                                const QByteArray& debugKeyHash, bool pkcs1v15)
{
    ImageCert cert;
    PkContext pri;
    if (!startCert(logger, rootPriPem, rootPubPem, pkcs1v15, cert, pri))
        return false;
    cert.setU32(ImageCert::kCertType, CertTypeKey);
    cert.setU32(ImageCert::kCertSize, ImageCert::kSize);
    cert.setBytes(ImageCert::kDataHash, sha256(payload), kHashSize);
    cert.setBytes(ImageCert::kDebugKeyHash, debugKeyHash, kHashSize);
    cert.setU32(ImageCert::kSecurityVersion, securityVersion);
    cert.setU32(ImageCert::kDataSize, quint32(payload.size()));
    cert.setU32(ImageCert::kDataFlags, dataFlags);
    cert.setU64(ImageCert::kDataLoad, loadAddress);
    cert.setU64(ImageCert::kDataEntry, entryAddress);
    if (!signCert(logger, pri, cert))
        return false;
    // keyCert is replaced only on success; any earlier failure leaves the old cert in place.
    keyCert = cert.toByteArray();
    return true;
}

bool SignedImage::createKeyCertWithDebugKey(uint securityVersion, const QString& rootPriPem,
                                            const QString& rootPubPem, const QString& debugPubPem, bool pkcs1v15)
{
    QByteArray debugKeyHash;
    if (!publicKeyHashFromPem(logger, debugPubPem, debugKeyHash))
        return false;
    return createKeyCert(securityVersion, rootPriPem, rootPubPem, debugKeyHash, pkcs1v15);
}

bool SignedImage::createDebugCert(uint debugMask, const QString& debugPriPem, const QString& debugPubPem,
                                  const QString& develPubPem, bool pkcs1v15)
{
    // The debug key must match the hash inside the key cert, so a whole key cert has to exist
    // first.
    if (keyCert.size() != ImageCert::kSize) {
        logger.error("invalid key cert");
        return false;
    }
    ImageCert cert;
    PkContext pri;
    if (!startChildCert(logger, keyCert, ImageCert::kDebugKeyHash, "debug public key not match hash in key cert",
                        debugPriPem, debugPubPem, pkcs1v15, cert, pri))
        return false;
    // The devel key's hash goes into this cert, so that createDevelCert and verifyDevelCert can
    // later check the devel signer against it.
    QByteArray develKeyHash;
    if (!publicKeyHashFromPem(logger, develPubPem, develKeyHash))
        return false;
    cert.setU32(ImageCert::kCertType, CertTypeDebug);
    cert.setU32(ImageCert::kCertSize, ImageCert::kSize);
    cert.setBytes(ImageCert::kDevelKeyHash, develKeyHash, kHashSize);
    cert.setU32(ImageCert::kDebugMask, debugMask);
    if (!signCert(logger, pri, cert))
        return false;
    debugCert = cert.toByteArray();
    return true;
}

bool SignedImage::createDevelCert(uint develMask, const QByteArray& socId, const QString& develPriPem,
                                  const QString& develPubPem, bool pkcs1v15)
{
    if (debugCert.size() != ImageCert::kSize) {
        logger.error("invalid debug cert");
        return false;
    }
    // A SoC id longer than its field is rejected without a log message.
    if (socId.size() > ImageCert::kSocIdSize)
        return false;
    ImageCert cert;
    PkContext pri;
    if (!startChildCert(logger, debugCert, ImageCert::kDevelKeyHash,
                        "develop public key not match hash in debug cert", develPriPem, develPubPem, pkcs1v15, cert,
                        pri))
        return false;
    cert.setU32(ImageCert::kCertType, CertTypeDevel);
    cert.setU32(ImageCert::kCertSize, ImageCert::kSize);
    cert.setBytes(ImageCert::kSocId, socId, ImageCert::kSocIdSize);
    cert.setU32(ImageCert::kDevelMask, develMask);
    if (!signCert(logger, pri, cert))
        return false;
    develCert = cert.toByteArray();
    return true;
}

bool SignedImage::verifyKeyCert() const
{
    if (!chainIsWhole(logger, {&keyCert}))
        return false;
    const ImageCert cert(keyCert);
    // Any change to the payload after signing shows up here as a hash mismatch, before the
    // signature is even checked.
    if (cert.bytes(ImageCert::kDataHash, kHashSize) != sha256(payload)) {
        logger.error("data hash mismatch");
        return false;
    }
    if (cert.u32(ImageCert::kDataSize) != quint32(payload.size()) || cert.u32(ImageCert::kDataFlags) != dataFlags
        || cert.u64(ImageCert::kDataLoad) != loadAddress || cert.u64(ImageCert::kDataEntry) != entryAddress) {
        logger.error("data header mismatch");
        return false;
    }
    return verifyCertSignature(logger, cert);
}

bool SignedImage::verifyDebugCert() const
{
    // Both the key cert and the debug cert must be whole; only then is the debug signer compared
    // with the debug key hash in the key cert.
    return chainIsWhole(logger, {&keyCert, &debugCert})
        && verifyChildCert(logger, debugCert, keyCert, ImageCert::kDebugKeyHash);
}

bool SignedImage::verifyDevelCert() const
{
    // The whole chain must be whole; the devel signer is compared with the devel key hash in the
    // debug cert.
    return chainIsWhole(logger, {&keyCert, &debugCert, &develCert})
        && verifyChildCert(logger, develCert, debugCert, ImageCert::kDevelKeyHash);
}
