/*
 * Defines the four image-signing commands. Each builds a SigningCommand, adds its positionals and
 * parses, then calls run with two callbacks: one turns text arguments into numbers or a soc id,
 * the other adds certificates to the loaded SignedImage. run tests the output name, runs the
 * argument callback, loads the input, then refuses or clears existing certs by the Cert level.
 * After that it signs and saves. Key, debug and devel certs form a chain: each command needs the
 * cert before its own, and --resign clears its own cert and every later one.
 */
#include "SignCommands.h"

#include "Command.h"
#include "CommandChecks.h"
#include "SignedImage.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <functional>

namespace {

const char kRootPriHelp[] = "file for root private key, in pem format";
const char kRootPubHelp[] = "file for root public key, in pem format";
const char kDebugPriHelp[] = "file for debug private key, in pem format";
const char kDebugPubHelp[] = "file for debug public key, in pem format";
const char kDevelPriHelp[] = "file for develop private key, in pem format";
const char kDevelPubHelp[] = "file for develop public key, in pem format";
const char kSocIdSizeText[] = "soc id is too long";
// A soc id holds 32 bytes, which is the 64 hexadecimal digits the soc_id help text allows.
constexpr int kSocIdSize = 32;

// The certs in the order each is built on the one before.
enum class Cert { Key, Debug, Devel };

// The options every signing command has (--resign differs in its text
// only) and the sequence each runs.
class SigningCommand : public Command
{
public:
    // Only the --resign text differs between commands, so it is passed in. --force and --pkcsv15
    // are the same for all, and are added before the command adds its positionals and parses.
    SigningCommand(const QStringList& args, const QString& word, const QString& title, const QString& help,
                   const char* resignHelp)
        : Command(args, word, title, help), resign_(QStringList{"r", "resign"}, resignHelp)
    {
        addOption(resign_);
        addOption(force_);
        addOption(pkcs_);
    }

    // The output test, then the command's own argument checks (`readArgs`),
    // then the input (the last but one positional) loaded to add `cert`,
    // then `sign`, then the output (the last positional) saved. Nothing is
    // written unless the whole signing succeeds, and the input is read whole
    // before the output is written, so naming the same file twice (in
    // different texts) is safe.
    int run(Cert cert, const char* alreadySigned, const std::function<bool()>& readArgs,
            const std::function<bool(SignedImage& img, bool pkcs1v15)>& sign) const
    {
        // Input and output are taken from the end of the list, so each command may put any number
        // of its own positionals first. QStringList::value gives an empty text for an index
        // outside the list.
        const QStringList p = positionals();
        const QString input = p.value(p.size() - 2);
        const QString output = p.value(p.size() - 1);
        // The argument callback runs before the input is loaded, so a bad number or soc id fails
        // without reading the image.
        if (!checkOutput(input, output) || !readArgs())
            return -1;
        SignedImage img(logger());
        if (!loadForCert(img, input, cert, alreadySigned))
            return -1;
        // save runs only when sign returned true, so a failed signing step writes nothing.
        return sign(img, isSet(pkcs_)) && img.save(output) ? 0 : -1;
    }

private:
    bool checkOutput(const QString& input, const QString& output) const
    {
        // Names are compared as text; --force does not lift this refusal.
        if (input == output) {
            logger().error("input file can't be overwritten: %s", output.toUtf8().constData());
            return false;
        }
        // Without --force, an output that already exists is refused; with it, the file is
        // overwritten by save.
        if (!isSet(force_) && QFileInfo::exists(output)) {
            logger().error("output file exists: %s", output.toUtf8().constData());
            return false;
        }
        return true;
    }

    // The cert it is built on must be there; the cert itself must not,
    // unless --resign, which clears it and every cert built on it.
    bool loadForCert(SignedImage& img, const QString& input, Cert cert, const char* alreadySigned) const
    {
        if (!img.load(input))
            return false;
        // Indexed by int(cert): Key 0, Debug 1, Devel 2. notSigned[level] names the cert at level
        // - 1, so entry 0 is unused because the key cert is built on nothing.
        QByteArray* const certs[] = {&img.keyCert, &img.debugCert, &img.develCert};
        static const char* const notSigned[] = {nullptr, "image is not signed with key cert",
                                                "image is not signed with debug cert"};
        const int level = int(cert);
        // For example, Cert::Devel (2) fails here when debugCert is empty.
        if (level > 0 && certs[level - 1]->isEmpty()) {
            logger().error("%s", notSigned[level]);
            return false;
        }
        if (!certs[level]->isEmpty()) {
            if (!isSet(resign_)) {
                logger().error("%s", alreadySigned);
                return false;
            }
            // Clears from the requested cert to the last one. Resigning the key cert empties all
            // three; resigning the debug cert empties debug and devel and keeps the key cert.
            for (int i = level; i < 3; ++i)
                certs[i]->clear();
        }
        return true;
    }

    QCommandLineOption resign_;
    QCommandLineOption force_{QStringList{"f", "force"}, "overwite existed signed image"};
    QCommandLineOption pkcs_{"pkcsv15", "use PKCS#1 v1.5 for rsa"};
};

// Hexadecimal soc id (an optional 0x before it), zero-filled to 32 bytes.
// Pairs are taken from the end, so an odd leading digit is a byte of its
// own. Any other character is refused: a certificate bound to a wrong soc id
// would be accepted by no device, or by another one.
bool decodeSocId(const Logger& log, const QString& text, QByteArray& socId)
{
    QString digits = text;
    // The prefix is matched case-insensitively, so "0X" is stripped as well, and only once.
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        digits.remove(0, 2);
    // An empty text passes every test and becomes 32 zero bytes.
    for (QChar c : digits) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            log.error("invalid soc_id %s, hexadecimal digits expected", text.toUtf8().constData());
            return false;
        }
    }
    // Example: "0xabc" gives bytes 0x0a 0xbc, and the padding below then appends 30 zero bytes.
    socId = QByteArray::fromHex(digits.toLatin1());
    // Up to 64 digits fit; 65 digits make 33 bytes and are refused.
    if (socId.size() > kSocIdSize) {
        log.error(kSocIdSizeText);
        return false;
    }
    // The zero fill goes after the decoded bytes, never before them.
    socId.append(QByteArray(kSocIdSize - socId.size(), '\0'));
    return true;
}

} // namespace

int cmdSsign(const QStringList& args)
{
    SigningCommand cmd(args, "ssign", "sign an image, create key cert.",
                       "\nThis is to sign an image. The existed inputimage must be unsigned.\n"
                       "Unless --force is specified, this will report error if the output\n"
                       "image exists.\n\n"
                       "keycert version will be checked for anti-rollback. So be careful\n"
                       "with this parameter. It is permitted that the keycert version keeps\n"
                       "the same when the change is trivial or small. And it must be\n"
                       "increased when there are major changes, especially secutiry fixes.\n\n"
                       "Unless --resign is specified, this will report error is the input\n"
                       "image is already signed. At resign, the existed certs will be cleared.",
                       "clear existed certs");
    // Optional, with an empty default; when set, the key cert is made with the debug key,
    // otherwise it is made without one.
    QCommandLineOption debugPub("debug_pub", "debug cert public key, in pem format", "debug_pub", QString());
    cmd.addOption(debugPub);
    cmd.addPositional("root_pri", kRootPriHelp);
    cmd.addPositional("root_pub", kRootPubHelp);
    cmd.addPositional("keycert_version", "security version in key cert");
    cmd.addPositional("input", "input image, unsigned unless --resign");
    cmd.addPositional("output", "output signed image");
    cmd.parse();

    // Positionals by index: root_pri 0, root_pub 1, keycert_version 2, then input and output,
    // which run reads from the end.
    const QStringList p = cmd.positionals();
    quint32 version = 0;
    return cmd.run(
        Cert::Key, "image is already signed",
        [&] { return readNumberText(cmd.logger(), "keycert_version", p[2], version); },
        [&](SignedImage& img, bool pkcs1v15) {
            if (cmd.isSet(debugPub))
                return img.createKeyCertWithDebugKey(version, p[0], p[1], cmd.value(debugPub), pkcs1v15);
            // Without --debug_pub, createKeyCert receives the SHA-256 digest of zero bytes as its
            // hash argument.
            const QByteArray emptyHash = QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256);
            return img.createKeyCert(version, p[0], p[1], emptyHash, pkcs1v15);
        });
}

int cmdSsigndebug(const QStringList& args)
{
    SigningCommand cmd(args, "ssigndebug", "sign an image, create debug cert.",
                       "\nThe input image should be signed image with key cert.",
                       "clear existed debug cert and devel cert");
    cmd.addPositional("debug_pri", kDebugPriHelp);
    cmd.addPositional("debug_pub", kDebugPubHelp);
    cmd.addPositional("devel_pub", kDevelPubHelp);
    cmd.addPositional("debug_mask", "debug mask in debug cert");
    cmd.addPositional("input", "input image, signed with key cert");
    cmd.addPositional("output", "output signed image");
    cmd.parse();

    // Indexes: debug_pri 0, debug_pub 1, devel_pub 2, debug_mask 3. Cert::Debug makes run require
    // a key cert first.
    const QStringList p = cmd.positionals();
    quint32 mask = 0;
    return cmd.run(
        Cert::Debug, "image is already signed with debug cert",
        [&] { return readNumberText(cmd.logger(), "debug_mask", p[3], mask); },
        [&](SignedImage& img, bool pkcs1v15) { return img.createDebugCert(mask, p[0], p[1], p[2], pkcs1v15); });
}

int cmdSsigndevel(const QStringList& args)
{
    SigningCommand cmd(args, "ssigndevel", "sign an image, create devel cert.",
                       "\nThe input image should be signed image with debug cert.", "clear existed devel cert");
    cmd.addPositional("devel_pri", kDevelPriHelp);
    cmd.addPositional("devel_pub", kDevelPubHelp);
    cmd.addPositional("devel_mask", "debug mask in devel cert");
    cmd.addPositional("soc_id", "soc id, up to 64 hexadecimal digits, 0x allowed");
    cmd.addPositional("input", "input image, signed with debug cert");
    cmd.addPositional("output", "output signed image");
    cmd.parse();

    const Logger& log = cmd.logger();
    // Indexes: devel_pri 0, devel_pub 1, devel_mask 2, soc_id 3. Cert::Devel requires a debug
    // cert.
    const QStringList p = cmd.positionals();
    QByteArray socId;
    quint32 mask = 0;
    return cmd.run(
        Cert::Devel, "image is already signed with develop cert",
        [&] { return decodeSocId(log, p[3], socId) && readNumberText(log, "devel_mask", p[2], mask); },
        [&](SignedImage& img, bool pkcs1v15) { return img.createDevelCert(mask, socId, p[0], p[1], pkcs1v15); });
}

int cmdSsignall(const QStringList& args)
{
    SigningCommand cmd(args, "ssignall", "sign an image, create key, debug and devel cert.",
                       "\nThis will create all certs: key cert, debug cert and\ndevel cert.", "clear existed certs");
    cmd.addPositional("root_pri", kRootPriHelp);
    cmd.addPositional("root_pub", kRootPubHelp);
    cmd.addPositional("debug_pri", kDebugPriHelp);
    cmd.addPositional("debug_pub", kDebugPubHelp);
    cmd.addPositional("devel_pri", kDevelPriHelp);
    cmd.addPositional("devel_pub", kDevelPubHelp);
    cmd.addPositional("keycert_version", "security version in key cert");
    cmd.addPositional("debug_mask", "debug mask in debug cert");
    cmd.addPositional("devel_mask", "debug mask in devel cert");
    cmd.addPositional("soc_id", "soc id, up to 64 hexadecimal digits, 0x allowed");
    cmd.addPositional("input", "input image, unsigned unless --resign");
    cmd.addPositional("output", "output signed image");
    cmd.parse();

    const Logger& log = cmd.logger();
    // Indexes: root_pri 0, root_pub 1, debug_pri 2, debug_pub 3, devel_pri 4, devel_pub 5, the
    // three numbers 6 to 8, soc_id 9. Cert::Key means an unsigned input, or --resign clearing all
    // three certs.
    const QStringList p = cmd.positionals();
    QByteArray socId;
    quint32 version = 0, debugMask = 0, develMask = 0;
    return cmd.run(
        Cert::Key, "image is already signed with key cert",
        [&] {
            return decodeSocId(log, p[9], socId) && readNumberText(log, "keycert_version", p[6], version)
                && readNumberText(log, "debug_mask", p[7], debugMask)
                && readNumberText(log, "devel_mask", p[8], develMask);
        },
        [&](SignedImage& img, bool pkcs1v15) {
            // Each cert carries the next one's public key: debug_pub (3) goes into the key cert,
            // the debug cert is signed with debug_pri (2) and carries devel_pub (5), and the devel
            // cert is signed with devel_pri (4). A failed step stops the chain, and run then saves
            // nothing.
            return img.createKeyCertWithDebugKey(version, p[0], p[1], p[3], pkcs1v15)
                && img.createDebugCert(debugMask, p[2], p[3], p[5], pkcs1v15)
                && img.createDevelCert(develMask, socId, p[4], p[5], pkcs1v15);
        });
}
