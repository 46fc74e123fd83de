// Keys, raw public key forms and the three certificates on real keys.

#include "ImageCert.h"
#include "SignedImage.h"
#include "SimageTestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace {

struct KeyFiles {
    QString pri;
    QString pub;
};

// Keys are generated once for the whole suite: RSA generation is slow.
class CertTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite and makes five pairs that every test reads. No
    // test overwrites these files, so they need no reset between tests.
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir;
        RecordingLogger log;
        // Generates the pair named by stem; curve is ignored for RSA, which is 2048 bits here. A
        // failure is recorded with the log text, but the paths are still returned, so later tests
        // then fail when they read the files.
        auto make = [&](const QString& stem, bool rsa, int curve) {
            KeyFiles k{dir->filePath(stem + ".pri"), dir->filePath(stem + ".pub")};
            bool ok = rsa ? generateRsaKeyPair(log.logger, 2048, k.pri, k.pub)
                          : generateEcKeyPair(log.logger, curve, k.pri, k.pub);
            EXPECT_TRUE(ok) << log.joined().toStdString();
            return k;
        };
        rsaRoot = make("rsa_root", true, 0);
        rsaDebug = make("rsa_debug", true, 0);
        // Curve 8 has 32-byte coordinates and curve 10 is secp521r1 with 66-byte coordinates.
        // Curve 7 is secp256k1, as CurveTables checks.
        ecRoot = make("ec_root", false, 8);
        ecDebug = make("ec_debug", false, 10);
        ecDevel = make("ec_devel", false, 7);
    }
    // Deleting the QTemporaryDir removes the folder and every key file in it. The pointer is reset
    // so nothing points at the freed object.
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static QTemporaryDir* dir;
    static KeyFiles rsaRoot, rsaDebug, ecRoot, ecDebug, ecDevel;
};

// Static members need definitions outside the class; the KeyFiles hold empty paths until
// SetUpTestSuite fills them.
QTemporaryDir* CertTest::dir = nullptr;
KeyFiles CertTest::rsaRoot, CertTest::rsaDebug, CertTest::ecRoot, CertTest::ecDebug, CertTest::ecDevel;

// Reference digest, used to compare public key hashes and the payload hash a key certificate
// records.
QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Gives an image the payload and header values that a key certificate records: 300 bytes, flags 5,
// load 0x60000000 and entry 0x60000101. The checks on data hash, size, flags and addresses then
// have known numbers.
void prepare(SignedImage& img)
{
    img.payload = QByteArray(300, 'p');
    img.dataFlags = 5;
    img.loadAddress = 0x60000000;
    img.entryAddress = 0x60000101;
}

TEST_F(CertTest, RsaRawFormHoldsLengthExponentAndModulus)
{
    RecordingLogger log;
    QByteArray raw;
    ASSERT_TRUE(rawPublicKeyFromPem(log.logger, rsaRoot.pub, raw));
    // Layout traced by the assertions: a 4-byte length of 256 at 0, exponent 65537 big-endian at
    // 4, the modulus at 8..263, then 256 zero bytes up to 520.
    ASSERT_EQ(raw.size(), 520);
    EXPECT_EQ(u32At(raw, 0), 256u);
    EXPECT_EQ(raw.mid(4, 4), QByteArray::fromHex("00010001"));
    EXPECT_TRUE(uchar(raw.at(8)) & 0x80) << "a 2048-bit modulus fills its 256 bytes";
    EXPECT_EQ(raw.mid(264), QByteArray(256, '\0'));
    QByteArray hash;
    // The key hash is SHA-256 over exactly this raw form.
    ASSERT_TRUE(publicKeyHashFromPem(log.logger, rsaRoot.pub, hash));
    EXPECT_EQ(hash, sha256(raw));
}

TEST_F(CertTest, EcRawFormOnEveryCurve)
{
    // Codes 3 to 10 are the eight curves that curveNames lists; each gets a fresh pair written to
    // the suite folder.
    for (int code = 3; code <= 10; ++code) {
        RecordingLogger log;
        const QString pri = dir->filePath(QString("curve%1.pri").arg(code));
        const QString pub = dir->filePath(QString("curve%1.pub").arg(code));
        ASSERT_TRUE(generateEcKeyPair(log.logger, code, pri, pub)) << code << log.joined().toStdString();
        QByteArray raw;
        ASSERT_TRUE(rawPublicKeyFromPem(log.logger, pub, raw)) << code;
        // Raw EC form: X sits at the start of an 80-byte slot at 0 and Y at the start of one at
        // 80, with the curve code as u32 at 160. For code 8 the length is 32, so bytes 32..79 and
        // 112..159 must be zero.
        ASSERT_EQ(raw.size(), 164) << code;
        EXPECT_EQ(u32At(raw, 160), quint32(code));
        const int len = int(curveByteLength(code));
        EXPECT_EQ(raw.mid(len, 80 - len), QByteArray(80 - len, '\0')) << code;
        EXPECT_EQ(raw.mid(80 + len, 80 - len), QByteArray(80 - len, '\0')) << code;
        // An all-zero X would mean the coordinate was never written into its slot.
        EXPECT_NE(raw.left(len), QByteArray(len, '\0')) << code;

        // Each curve signs and verifies a key certificate.
        SignedImage img(log.logger);
        prepare(img);
        // The debug key hash of 32 'h' bytes is arbitrary; only the key certificate is signed and
        // verified here.
        ASSERT_TRUE(img.createKeyCert(1, pri, pub, QByteArray(32, 'h'), false)) << code << log.joined().toStdString();
        EXPECT_TRUE(img.verifyKeyCert()) << code << log.joined().toStdString();
    }
    EXPECT_EQ(curveByteLength(10), 66u);
    EXPECT_EQ(curveByteLength(8), 32u);
    // Code 2 is outside the curve table, so its coordinate length is 0.
    EXPECT_EQ(curveByteLength(2), 0u);
}

TEST_F(CertTest, PrivateKeysAreOwnerOnly)
{
    // One RSA pair and one EC pair: private files must be exactly 0600, while public ones keep
    // their other-readable bit.
    for (const KeyFiles& k : {rsaRoot, ecRoot}) {
        struct stat pri, pub;
        ASSERT_EQ(stat(QFile::encodeName(k.pri).constData(), &pri), 0);
        ASSERT_EQ(stat(QFile::encodeName(k.pub).constData(), &pub), 0);
        EXPECT_EQ(pri.st_mode & 0777, 0600u) << k.pri.toStdString();
        EXPECT_TRUE(pub.st_mode & S_IROTH) << "public keys stay readable";
    }

    // Replacing an existing, readable file does not keep its mode.
    RecordingLogger log;
    const QString pri = dir->filePath("again.pri");
    QFile old(pri);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    // The old file is readable by group and others. Generating over it must still leave 0600, so
    // the mode comes from the new file and is not inherited.
    ASSERT_TRUE(old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup));
    ASSERT_TRUE(generateEcKeyPair(log.logger, 8, pri, dir->filePath("again.pub")));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(pri).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CertTest, KeyReadingFailures)
{
    struct Case {
        const char* what;
        bool privateKey;
        QString path;
        QString messageStart;
        QString code;         // the library's line, after the first
        QString messageEnd;   // the file that failed
    };
    const QString missing = dir->filePath("none.pem");
    const QString empty = dir->filePath("empty.pem");
    QFile emptyFile(empty);
    ASSERT_TRUE(emptyFile.open(QIODevice::WriteOnly));
    emptyFile.close();
    const Case cases[] = {
        {"missing public", false, missing, "failed to open ", QString(),
         missing + " for read: no such file or directory"},
        {"missing private", true, missing, "failed to open ", QString(),
         missing + " for read: no such file or directory"},
        // Which file is no key first (the library's words for why follow),
        // then the library's code.
        {"private file as public", false, rsaRoot.pri, rsaRoot.pri + " is not a PEM public key: ",
         "\nfailed at mbedtls_pk_parse_public_key -0x", ", " + rsaRoot.pri},
        {"public file as private", true, rsaRoot.pub, rsaRoot.pub + " is not a PEM private key: ",
         "\nfailed at mbedtls_pk_parse_key -0x", ", " + rsaRoot.pub},
        {"empty public", false, empty, empty + " is empty: a PEM public key expected",
         "\nfailed at mbedtls_pk_parse_public_key -0x", ", " + empty},
    };
    // The joined log is checked in three parts: its start, its end after trimming, and the library
    // code. The middle holds the library's own wording and a hex code that vary.
    for (const Case& c : cases) {
        RecordingLogger log;
        // PkContext holds the library key object that the readers fill through key.pk.
        PkContext key;
        bool ok = c.privateKey ? readPrivateKeyPem(log.logger, &key.pk, c.path)
                               : readPublicKeyPem(log.logger, &key.pk, c.path);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(log.joined().startsWith(c.messageStart)) << c.what << ": " << log.joined().toStdString();
        EXPECT_TRUE(log.joined().trimmed().endsWith(c.messageEnd)) << c.what << ": " << log.joined().toStdString();
        // Missing files fail before any parsing, so they carry no library code and the check is
        // skipped.
        EXPECT_TRUE(c.code.isEmpty() || log.joined().contains(c.code)) << c.what << ": " << log.joined().toStdString();
    }
}

namespace {

// One chain variant: whether the RSA root signs, the RSA padding flag, and the pkType the key
// certificate must then record.
struct ChainCase {
    const char* what;
    bool rsaRoot;
    bool pkcs1v15;
    quint32 pkType;
};

} // namespace

TEST_F(CertTest, WholeChainCreatesAndVerifies)
{
    // pkType 2 is RSA with PSS and 1 is RSA with PKCS#1 v1.5. An EC root gives 0 whatever the
    // flag.
    const ChainCase cases[] = {
        {"rsa pss root", true, false, 2},
        {"rsa pkcs1 v1.5 root", true, true, 1},
        {"ec root", false, true, 0},
    };
    for (const ChainCase& c : cases) {
        RecordingLogger log;
        SignedImage img(log.logger);
        prepare(img);
        const KeyFiles root = c.rsaRoot ? rsaRoot : ecRoot;
        // Order matters: the debug certificate's key is checked against the hash in the key
        // certificate, and the devel key against the hash in the debug certificate.
        ASSERT_TRUE(img.createKeyCertWithDebugKey(7, root.pri, root.pub, rsaDebug.pub, c.pkcs1v15))
            << c.what << log.joined().toStdString();
        ASSERT_TRUE(img.createDebugCert(0xff, rsaDebug.pri, rsaDebug.pub, ecDevel.pub, c.pkcs1v15)) << c.what;
        const QByteArray soc = QByteArray::fromHex("1234");
        ASSERT_TRUE(img.createDevelCert(0x3, soc, ecDevel.pri, ecDevel.pub, c.pkcs1v15)) << c.what;

        // ImageCert reads fields of each 1152-byte certificate by named offset.
        const ImageCert key(img.keyCert), debug(img.debugCert), devel(img.develCert);
        EXPECT_EQ(key.u32(ImageCert::kCertType), 1u);
        EXPECT_EQ(key.pkType(), c.pkType) << c.what;
        EXPECT_EQ(key.u32(ImageCert::kCertSize), 1152u);
        EXPECT_EQ(key.bytes(ImageCert::kDataHash, 32), sha256(img.payload));
        EXPECT_EQ(key.u32(ImageCert::kSecurityVersion), 7u);
        EXPECT_EQ(key.u32(ImageCert::kDataSize), 300u);
        EXPECT_EQ(key.u32(ImageCert::kDataFlags), 5u);
        EXPECT_EQ(key.u64(ImageCert::kDataLoad), 0x60000000u);
        EXPECT_EQ(key.u64(ImageCert::kDataEntry), 0x60000101u);
        QByteArray debugHash, develHash;
        ASSERT_TRUE(publicKeyHashFromPem(log.logger, rsaDebug.pub, debugHash));
        ASSERT_TRUE(publicKeyHashFromPem(log.logger, ecDevel.pub, develHash));
        EXPECT_EQ(key.bytes(ImageCert::kDebugKeyHash, 32), debugHash);
        EXPECT_EQ(debug.u32(ImageCert::kCertType), 2u);
        // The debug certificate is signed by the RSA debug key, so its pkType follows the padding
        // flag alone.
        EXPECT_EQ(debug.pkType(), c.pkcs1v15 ? 1u : 2u);
        EXPECT_EQ(debug.bytes(ImageCert::kDevelKeyHash, 32), develHash);
        EXPECT_EQ(debug.u32(ImageCert::kDebugMask), 0xffu);
        EXPECT_EQ(devel.u32(ImageCert::kCertType), 3u);
        EXPECT_EQ(devel.pkType(), 0u) << "an EC key signs ECDSA whatever the flag";
        // The 2-byte SoC id is zero-padded to fill the 32-byte field.
        EXPECT_EQ(devel.bytes(ImageCert::kSocId, 32), soc + QByteArray(30, '\0'));
        EXPECT_EQ(devel.u32(ImageCert::kDevelMask), 3u);

        EXPECT_TRUE(img.verifyKeyCert()) << c.what << log.joined().toStdString();
        EXPECT_TRUE(img.verifyDebugCert()) << c.what << log.joined().toStdString();
        EXPECT_TRUE(img.verifyDevelCert()) << c.what << log.joined().toStdString();

        // Through the file and back, the chain still holds.
        SignedImage back(log.logger);
        // build then parse must give back certificates and header fields equal to those signed, or
        // the three verifications below fail.
        ASSERT_TRUE(back.parse(img.build()));
        EXPECT_TRUE(back.verifyKeyCert() && back.verifyDebugCert() && back.verifyDevelCert()) << c.what;
        // Any log line across the whole chain means some step reported an error even though it
        // returned true.
        EXPECT_TRUE(log.lines->isEmpty()) << log.joined().toStdString();
    }
}

TEST_F(CertTest, TamperedImagesFailVerification)
{
    RecordingLogger log;
    SignedImage signedImg(log.logger);
    prepare(signedImg);
    // RSA root signing with PSS, and an EC debug key named in the key certificate; no devel
    // certificate is needed for these cases.
    ASSERT_TRUE(signedImg.createKeyCertWithDebugKey(1, rsaRoot.pri, rsaRoot.pub, ecDebug.pub, false));
    ASSERT_TRUE(signedImg.createDebugCert(1, ecDebug.pri, ecDebug.pub, ecDevel.pub, false));

    struct Case {
        const char* what;
        void (*tamper)(SignedImage&);
        bool keyCertFails;   // else the debug certificate fails
        const char* messageStart;
    };
    // The length case writes 4 into byte 521, the high byte of the little-endian signature length
    // at 520. That turns the 256 stored there (0x100) into 0x400, or 1024, which is refused before
    // any signature check. The other edits change signed bytes and fail at mbedtls_pk_verify, or
    // fail silently.
    const Case cases[] = {
        {"payload byte", [](SignedImage& i) { i.payload[10] = 'q'; }, true, "data hash mismatch"},
        {"load address", [](SignedImage& i) { i.loadAddress += 4; }, true, "data header mismatch"},
        {"entry address", [](SignedImage& i) { i.entryAddress = 0; }, true, "data header mismatch"},
        {"data flags", [](SignedImage& i) { i.dataFlags = 0; }, true, "data header mismatch"},
        {"rsa signature byte", [](SignedImage& i) { i.keyCert[600] = char(i.keyCert[600] ^ 1); }, true,
         "failed at mbedtls_pk_verify -0x"},
        {"security version", [](SignedImage& i) { i.keyCert[1112] = 9; }, true, "failed at mbedtls_pk_verify -0x"},
        {"rsa signature length", [](SignedImage& i) { i.keyCert[521] = 4; }, true, "invalid rsa signature len 1024"},
        {"pk type 3", [](SignedImage& i) { i.keyCert[1040] = 3; }, true, ""},
        {"ecdsa s byte", [](SignedImage& i) { i.debugCert[610] = char(i.debugCert[610] ^ 0x40); }, false,
         "failed at mbedtls_pk_verify -0x"},
        {"debug mask", [](SignedImage& i) { i.debugCert[1080] = 0; }, false, "failed at mbedtls_pk_verify -0x"},
        {"ec curve code", [](SignedImage& i) { i.debugCert[160] = 2; }, false, ""},
        {"debug key hash", [](SignedImage& i) { i.keyCert[1080] = char(i.keyCert[1080] ^ 1); }, false, ""},
    };
    for (const Case& c : cases) {
        // Each case tampers a fresh copy, so edits never add up, and the original stays untouched
        // as the control checked at the end.
        SignedImage img = signedImg;
        c.tamper(img);
        log.lines->clear();
        const bool verified = c.keyCertFails ? img.verifyKeyCert() : img.verifyDebugCert();
        EXPECT_FALSE(verified) << c.what;
        // An empty expectation: the failure is silent (import refusal or hash mismatch).
        if (*c.messageStart)
            EXPECT_TRUE(log.lines->value(0).startsWith(c.messageStart))
                << c.what << ": " << log.joined().toStdString();
        else
            EXPECT_TRUE(log.lines->isEmpty()) << c.what << ": " << log.joined().toStdString();
    }
    // The untouched image verifies, so each failure above is the tamper's.
    EXPECT_TRUE(signedImg.verifyKeyCert() && signedImg.verifyDebugCert());
}

TEST_F(CertTest, ChainRulesAndMismatchedKeys)
{
    RecordingLogger log;
    SignedImage img(log.logger);
    prepare(img);

    // Each builder needs the certificate before it. With no key certificate the debug builder
    // refuses, and with no debug certificate the devel builder refuses, each with its own message.
    EXPECT_FALSE(img.createDebugCert(0, ecDebug.pri, ecDebug.pub, ecDevel.pub, false));
    EXPECT_EQ(log.lines->last(), "invalid key cert");
    EXPECT_FALSE(img.createDevelCert(0, QByteArray(), ecDevel.pri, ecDevel.pub, false));
    EXPECT_EQ(log.lines->last(), "invalid debug cert");
    EXPECT_FALSE(img.verifyKeyCert());
    EXPECT_EQ(log.lines->last(), "key cert is invalid");

    // A private key of another pair would sign a certificate that never verifies.
    log.lines->clear();
    // Private key from the ecDebug pair, public key from ecRoot: the pair check fails and the
    // message names both files.
    EXPECT_FALSE(img.createKeyCert(1, ecDebug.pri, ecRoot.pub, QByteArray(32, '\0'), false));
    EXPECT_TRUE(log.joined().startsWith("failed at mbedtls_pk_check_pair -0x")) << log.joined().toStdString();
    EXPECT_TRUE(log.joined().endsWith(", " + ecDebug.pri + " and " + ecRoot.pub)) << log.joined().toStdString();
    // An RSA private key with an EC public key is refused too, and no partial certificate is left
    // in keyCert.
    EXPECT_FALSE(img.createKeyCert(1, rsaRoot.pri, ecRoot.pub, QByteArray(32, '\0'), false));
    EXPECT_TRUE(img.keyCert.isEmpty());

    // Without a debug key the hash stays zero and no debug key matches it.
    log.lines->clear();
    // An empty debug key argument leaves the key certificate's debug key hash all zero.
    ASSERT_TRUE(img.createKeyCert(1, ecRoot.pri, ecRoot.pub, QByteArray(), false)) << log.joined().toStdString();
    EXPECT_EQ(ImageCert(img.keyCert).bytes(ImageCert::kDebugKeyHash, 32), QByteArray(32, '\0'));
    EXPECT_FALSE(img.createDebugCert(0, ecDebug.pri, ecDebug.pub, ecDevel.pub, false));
    EXPECT_EQ(log.lines->last(), "debug public key not match hash in key cert");
    EXPECT_TRUE(img.debugCert.isEmpty());

    ASSERT_TRUE(img.createKeyCertWithDebugKey(1, ecRoot.pri, ecRoot.pub, ecDebug.pub, false));
    ASSERT_TRUE(img.createDebugCert(0, ecDebug.pri, ecDebug.pub, ecDevel.pub, false));
    const QByteArray debugBefore = img.debugCert;
    log.lines->clear();
    // rsaRoot's public key is not the devel key whose hash the debug certificate holds.
    EXPECT_FALSE(img.createDevelCert(0, QByteArray(), rsaRoot.pri, rsaRoot.pub, false));
    EXPECT_EQ(log.lines->last(), "develop public key not match hash in debug cert");

    // SoC ids: 33 bytes refused without a message, 32 fill the field.
    log.lines->clear();
    // 33 bytes exceed the 32-byte SoC id field.
    EXPECT_FALSE(img.createDevelCert(0, QByteArray(33, 's'), ecDevel.pri, ecDevel.pub, false));
    EXPECT_TRUE(log.lines->isEmpty());
    ASSERT_TRUE(img.createDevelCert(0, QByteArray(32, 's'), ecDevel.pri, ecDevel.pub, false));
    EXPECT_EQ(ImageCert(img.develCert).bytes(ImageCert::kSocId, 32), QByteArray(32, 's'));
    EXPECT_EQ(img.debugCert, debugBefore) << "a builder touches only its own certificate";

    // Verification of a devel certificate whose key the debug certificate does not name.
    SignedImage other = img;
    // other is a copy, so rebuilding its debug certificate to name rsaRoot leaves img unchanged.
    // other's devel certificate, signed by ecDevel, then no longer matches and fails without a log
    // line.
    ASSERT_TRUE(other.createDebugCert(0, ecDebug.pri, ecDebug.pub, rsaRoot.pub, false));
    log.lines->clear();
    EXPECT_FALSE(other.verifyDevelCert());
    EXPECT_TRUE(log.lines->isEmpty());
    EXPECT_TRUE(img.verifyDevelCert());
}

TEST_F(CertTest, EcdsaRWithTopBitSetStillVerifies)
{
    // About half of all signatures have r's top bit set; its DER INTEGER then
    // needs a leading zero byte.
    RecordingLogger log;
    SignedImage img(log.logger);
    prepare(img);
    bool seen = false;
    // Each pass signs again with a different security version, stopping at the first r whose top
    // bit is set. If about half of all signatures qualify, 40 misses in a row are very unlikely.
    for (int i = 0; i < 40 && !seen; ++i) {
        ASSERT_TRUE(img.createKeyCert(quint32(i), ecRoot.pri, ecRoot.pub, QByteArray(), false));
        // The byte at kEcdsaR is where the test expects r's top bit.
        seen = uchar(img.keyCert.at(ImageCert::kEcdsaR)) & 0x80;
    }
    ASSERT_TRUE(seen);
    EXPECT_TRUE(img.verifyKeyCert()) << log.joined().toStdString();
}

TEST(CurveTables, NamesCodesAndGroups)
{
    EXPECT_EQ(curveName(10), QString("secp521r1"));
    EXPECT_EQ(curveName(11), QString("unknown"));
    EXPECT_EQ(curveFromName("secp256k1"), 7);
    // Lookup by name is case-sensitive; a name not in the table gives -1.
    EXPECT_EQ(curveFromName("SECP256R1"), -1);
    EXPECT_EQ(curveNames().size(), 8);
    // Curve codes map to the library's group ids through curveGroupIdTable.
    EXPECT_EQ(curveGroupIdTable.value(3), int(MBEDTLS_ECP_DP_SECP192K1));
    EXPECT_EQ(curveGroupIdTable.value(10), int(MBEDTLS_ECP_DP_SECP521R1));

    RecordingLogger log;
    QTemporaryDir dir;
    // Code 11 has no curve: it is refused with no log line and no file written.
    EXPECT_FALSE(generateEcKeyPair(log.logger, 11, dir.filePath("a"), dir.filePath("b")));
    EXPECT_TRUE(log.lines->isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("a")));
}

}  // namespace
