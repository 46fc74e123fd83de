#include "KeyCommands.h"

#include "Command.h"
#include "ImageCert.h"
#include "CommandChecks.h"
#include "FileIo.h"
#include "Format.h"

#include <QCryptographicHash>

namespace {

// Neither half of a pair is ever lost: nothing is generated when both
// would land on one file or when either key file already exists (a
// private key cannot be made again, and a public key file replaced would
// leave its private half without it); a file that appears while the key
// is made fails it as well (see generateEcKeyPair). An output written into
// rather than replaced (a FIFO, a device, standard output) is no key file.
bool checkKeyFiles(const Logger& log, const QString& priPem, const QString& pubPem)
{
    if (sameTarget(priPem, pubPem)) {
        log.error("private and public key files are the same file, %s", priPem.toUtf8().constData());
        return false;
    }
    if (outputReplacesFile(priPem)) {
        log.error("private key file %s exists, remove it first", priPem.toUtf8().constData());
        return false;
    }
    if (outputReplacesFile(pubPem)) {
        log.error("public key file %s exists, remove it first", pubPem.toUtf8().constData());
        return false;
    }
    return true;
}

} // namespace

int cmdSkeygen(const QStringList& args)
{
    Command cmd(args, "skeygen", "Create key pair for simage.\n");
    QCommandLineOption type("type", "public key algorithm: ec rsa", "type");
    QCommandLineOption bits("bits", "rsa number of bits, default 4096, list to show the sizes", "bits", "4096");
    QCommandLineOption curve("curve", "ec curve, default secp521r1, list to show the names", "curve", "secp521r1");
    cmd.addOption(type, Command::Required);
    cmd.addOption(bits);
    cmd.addOption(curve);
    cmd.addPositional("private_key_file", "file for private key, in pem format; must not exist");
    cmd.addPositional("public_key_file", "file for public key, in pem format; must not exist");
    cmd.addListAnswer(type, "supported types:", QStringList{"ec", "rsa"});
    cmd.addListAnswer(bits, "supported bits:", QStringList{"2048", "3072", "4096"});
    cmd.addListAnswer(curve, "supported ec curves:", curveNames());
    cmd.parse();

    const Logger& log = cmd.logger();
    const QString priPem = cmd.positional(0);
    const QString pubPem = cmd.positional(1);
    const QString kind = cmd.value(type);
    if ((kind == QLatin1String("rsa") || kind == QLatin1String("ec")) && !checkKeyFiles(log, priPem, pubPem))
        return -1;
    if (kind == QLatin1String("rsa")) {
        // A decimal number (leading zeros are decimal too); three sizes are made.
        const QString text = cmd.value(bits);
        quint64 size = 0;
        if (readWholeNumber(text, Notation::Decimal, 0, 0xFFFFFFFF, &size) != NumberRead::Good ||
            (size != 2048 && size != 3072 && size != 4096)) {
            log.error("invalid bits %s, 2048, 3072 or 4096 expected", text.toUtf8().constData());
            return -1;
        }
        return cmd.finish(generateRsaKeyPair(log, int(size), priPem, pubPem, true), LogError,
                          "failed to generate rsa key pair");
    }
    if (kind == QLatin1String("ec")) {
        const int code = curveFromName(cmd.value(curve));
        if (code < 0)
            return cmd.finish(false, LogError, "invalid ec curve");
        return cmd.finish(generateEcKeyPair(log, code, priPem, pubPem, true), LogError,
                          "failed to generate ec key pair");
    }
    return cmd.finish(false, LogError, "invalid type");
}

int cmdSpubkeyhash(const QStringList& args)
{
    Command cmd(args, "spubkeyhash", "Calculate public key hash.\n");
    cmd.addPositional("public_key_file", "file for public key, in pem format");
    cmd.parse();

    QByteArray raw;
    if (!rawPublicKeyFromPem(cmd.logger(), cmd.positional(0), raw))
        return -1;
    const QByteArray hash = QCryptographicHash::hash(raw, QCryptographicHash::Sha256);
    cmd.logger().info("public key hash: %s", hash.toHex().constData());
    return 0;
}
