// Keys: PEM public and private key files as the signing commands read them,
// and the raw public key of a certificate. The first byte picks the kind:
// 0 public PEM, 1 private PEM, else a raw certificate.
#include "FuzzSupport.h"

#include "ImageCert.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint8 kind = in.byte() % 3;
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
        if (exportRawPublicKey(log, &key.pk, cert)) {
            QByteArray hash;
            rawPublicKeyHash(log, cert, hash);
            PkContext back;
            importRawPublicKey(log, &back.pk, cert);
        }
        QByteArray raw;
        if (kind == 0)
            rawPublicKeyFromPem(log, path, raw);
        return 0;
    }
    ImageCert cert(bytes.leftJustified(ImageCert::kSize, '\0'));
    QByteArray hash;
    rawPublicKeyHash(log, cert, hash);
    PkContext key;
    importRawPublicKey(log, &key.pk, cert);
    verifyCertSignature(log, cert);
    return 0;
}
