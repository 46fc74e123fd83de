// Keys: PEM public and private key files as the signing commands read them,
// and the raw public key of a certificate. The first byte picks the kind
// (its low 6 bits mod 3): 0 public PEM, 1 private PEM, else a raw
// certificate;
// with bit 7 a private key read signs a certificate that must verify with
// the public half, with bit 6 a key read is written as PEM and read back.
// A raw RSA key whose modulus is longer than its 512 bytes must be refused.
#include "FormatChecks.h"

#include "ImageCert.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 mode = in.byte();
    const quint8 kind = (mode & 0x3F) % 3;
    const QByteArray bytes = in.rest();
    const Logger& log = fuzz::logger();
    if (kind < 2) {
        const QString path = fuzz::writeScratch("key.pem", bytes);
        PkContext key;
        const bool read = kind == 0 ? readPublicKeyPem(log, &key.pk, path) : readPrivateKeyPem(log, &key.pk, path);
        if (!read)
            return 0;
        // The raw form a certificate stores, read back as the verifier does.
        ImageCert cert;
        const bool exported = exportRawPublicKey(log, &key.pk, cert);
        if (exported) {
            QByteArray hash;
            rawPublicKeyHash(log, cert, hash);
            PkContext back;
            importRawPublicKey(log, &back.pk, cert);
        }
        QByteArray raw;
        if (kind == 0)
            rawPublicKeyFromPem(log, path, raw);
        // What the key signs, the certificate's public key verifies, when
        // the file's public half belongs to its private one: a key file may
        // hold any pair (the signing commands check the pair against the
        // public key file they are given).
        if (kind == 1 && exported && (mode & 0x80) && mbedtls_pk_check_pair(&key.pk, &key.pk) == 0) {
            const QByteArray digest = cert.signedDigest();
            const bool signedCert = cert.pkType() == PkTypeEcdsa ? ecdsaSignDigest(log, &key.pk, digest, cert)
                                                                 : rsaSignDigest(log, &key.pk, digest, cert);
            if (signedCert && !verifyCertSignature(log, cert))
                __builtin_trap();
        }
        if (mode & 0x40) {
            // Written as PEM, the key reads back with the same public key.
            const QString again = fuzz::scratchPath("again.pem");
            QFile::remove(again);
            const bool wrote =
                kind == 0 ? writePublicKeyPem(log, &key.pk, again) : writePrivateKeyPem(log, &key.pk, again);
            if (!wrote)
                return 0;
            PkContext back;
            const bool reread =
                kind == 0 ? readPublicKeyPem(log, &back.pk, again) : readPrivateKeyPem(log, &back.pk, again);
            ImageCert backCert;
            if (!reread || (exported && !exportRawPublicKey(log, &back.pk, backCert))
                || (exported
                    && backCert.bytes(0, ImageCert::kRawKeySize) != cert.bytes(0, ImageCert::kRawKeySize)))
                __builtin_trap();
        }
        return 0;
    }
    ImageCert cert(bytes.leftJustified(ImageCert::kSize, '\0'));
    QByteArray hash;
    rawPublicKeyHash(log, cert, hash);
    PkContext key;
    const bool imported = importRawPublicKey(log, &key.pk, cert);
    const bool rsa = cert.pkType() == PkTypeRsaPkcs1v15 || cert.pkType() == PkTypeRsaPss;
    const quint32 length = cert.u32(ImageCert::kRsaLength);
    fuzz::expect(!imported || !rsa || length <= quint32(ImageCert::kRsaMaxBytes),
                 "keys: a raw rsa key of modulus length %u imported", unsigned(length));
    verifyCertSignature(log, cert);
    return 0;
}
