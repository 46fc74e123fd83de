/*
 * Command-line tools for simage files. mksimage reads an ELF address range into the payload and
 * writes an unsigned image. mknullsimage writes a header with an empty payload. simageinfo loads a
 * file and prints its stored header, each present cert and the check results. sclearsign removes
 * certs down the key, debug, devel chain and saves to a new file. Each command declares its
 * options and positionals, parses them, and then works on a SignedImage.
 */
#include "SimageCommands.h"

#include "Command.h"
#include "ElfUtils.h"
#include "Format.h"
#include "RangeOptions.h"
#include "ImageCert.h"
#include "SimageOptions.h"
#include "SignedImage.h"

#include <QDateTime>

using namespace SimageHeader;

int cmdMksimage(const QStringList& args)
{
    Command cmd(args, "mksimage", "Create simage file from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    SimageHeaderOptions options;
    options.addTo(cmd);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("img", "output image file");
    cmd.parse();

    const Logger& log = cmd.logger();
    ElfRangeOptions elfRange;
    // The output path comes from the range options, through elfRange, not from a positional read
    // here.
    range.read(cmd, elfRange);
    SignedImage img(log);
    // Header options are applied before the payload is read, and a bad option value stops the
    // command.
    if (!options.applyTo(cmd, img))
        return -1;
    ElfUtils elf(log);
    quint32 start = 0;
    quint32 end = 0;
    if (!readElfRange(log, elf, elfRange, start, end, img.payload))
        return -1;
    // The load address is the start of the ELF range, widened to the 64-bit field; the entry
    // address comes from the ELF header.
    img.loadAddress = start;
    img.entryAddress = elf.entry();
    // No cert is created here, so the saved image carries only header and payload.
    return img.save(elfRange.outputPath) ? 0 : -1;
}

int cmdMknullsimage(const QStringList& args)
{
    Command cmd(args, "mknullsimage", "Create header only simage file.\n");
    SimageHeaderOptions options;
    options.addTo(cmd);
    cmd.addPositional("img", "output image file");
    cmd.parse();

    SignedImage img(cmd.logger());
    if (!options.applyTo(cmd, img))
        return -1;
    // The payload stays empty, so the file is the header alone.
    return img.save(cmd.positional(0)) ? 0 : -1;
}

namespace {

void printCertHead(const Logger& log, bool verified, const ImageCert& cert)
{
    // The verify result comes first, and the cert's fields are printed even when verification
    // failed.
    log.info("  verify:           %s", okText(verified));
    log.info("  cert type:        %u", cert.u32(ImageCert::kCertType));
    log.info("  pk type:          %u", cert.u32(ImageCert::kPkType));
    log.info("  cert size:        %u", cert.u32(ImageCert::kCertSize));
}

} // namespace

int cmdSimageinfo(const QStringList& args)
{
    Command cmd(args, "simageinfo", "list simage information.\n");
    cmd.addPositional("img", "image file");
    cmd.parse();

    const Logger& log = cmd.logger();
    SignedImage img(log);
    if (!img.load(cmd.positional(0)))
        return -1;

    // The listing shows the header as stored.
    const SignedImage::StoredHeader& h = img.stored;
    // The timestamp is read as seconds since the Unix epoch.
    const QDateTime time = QDateTime::fromSecsSinceEpoch(qint64(img.timestamp));

    // Offsets, sizes, name and format version come from the header as stored, while platform,
    // check method and versions come from the parsed fields.
    log.info("SIHR v%d", h.formatVersion);
    log.info("image size:         %u", h.imageSize);
    log.info("image platform:     %s", platformName(int(img.platform)).toUtf8().constData());
    log.info("image checksum:     %s", checkMethodName(int(img.checkMethod)).toUtf8().constData());
    log.info("image header size:  %u", img.headerSize);
    log.info("image name:         %s", h.name.constData());
    log.info("image timestamp:    %s", time.toString(Qt::TextDate).toUtf8().constData());
    log.info("image version:      %d.%d.%d", img.versionMajor, img.versionMinor, img.versionPatch);
    log.info("image revision:     %u 0x%08x", img.revision, img.revision);
    log.info("data:               %u/%u", h.payloadOffset, h.payloadSize);
    log.info("data flags:         0x%x", img.dataFlags);
    log.info("data load address:  0x%llx", static_cast<unsigned long long>(img.loadAddress));
    log.info("data entry address: 0x%llx", static_cast<unsigned long long>(img.entryAddress));
    log.info("priv data:          %u/%u/0x%x", h.privDataOffset, h.privDataSize, h.privDataWord);

    log.info("key cert:           %u/%u", h.keyCertOffset, h.keyCertSize);
    // A cert block is printed and verified only when its stored size is nonzero.
    if (h.keyCertSize != 0) {
        const bool verified = img.verifyKeyCert();
        const ImageCert cert(img.keyCert);
        printCertHead(log, verified, cert);
        log.info("  security version: %u", cert.u32(ImageCert::kSecurityVersion));
        log.info("  data size:        %u", cert.u32(ImageCert::kDataSize));
        log.info("  data flags:       0x%x", cert.u32(ImageCert::kDataFlags));
        log.info("  data load:        0x%llx", static_cast<unsigned long long>(cert.u64(ImageCert::kDataLoad)));
        log.info("  data entry:       0x%llx", static_cast<unsigned long long>(cert.u64(ImageCert::kDataEntry)));
    }
    log.info("priv data cert:     %u/%u", h.privCertOffset, h.privCertSize);
    log.info("debug primary cert: %u/%u", h.debugCertOffset, h.debugCertSize);
    if (h.debugCertSize != 0) {
        const bool verified = img.verifyDebugCert();
        const ImageCert cert(img.debugCert);
        printCertHead(log, verified, cert);
        log.info("  debug mask:       0x%x", cert.u32(ImageCert::kDebugMask));
    }
    log.info("debug devel cert:   %u/%u", h.develCertOffset, h.develCertSize);
    if (h.develCertSize != 0) {
        const bool verified = img.verifyDevelCert();
        const ImageCert cert(img.develCert);
        printCertHead(log, verified, cert);
        log.info("  debug mask:       0x%x", cert.u32(ImageCert::kDevelMask));
        log.info("  soc id:           %s", cert.bytes(ImageCert::kSocId, ImageCert::kSocIdSize).toHex().constData());
    }

    // These checks compare the stored check values with the bytes parse read. Failures are printed
    // but do not change the exit code, which is 0 once loading succeeds.
    const bool headerOk = img.verifyHeaderCheck();
    const bool payloadOk = img.verifyPayloadCheck();
    log.info("header check:       %s", okText(headerOk));
    log.info("payload check:      %s", okText(payloadOk));
    return 0;
}

int cmdSclearsign(const QStringList& args)
{
    Command cmd(args, "sclearsign", "clear cert or certs in simage.");
    QCommandLineOption keyCert("keycert", "clear key cert, debug cert and devel cert will be cleared also");
    QCommandLineOption debugCert("debugcert", "clear debug cert, devel cert will be cleared also");
    QCommandLineOption develCert("develcert", "clear devel cert");
    cmd.addOption(keyCert);
    cmd.addOption(debugCert);
    cmd.addOption(develCert);
    cmd.addPositional("input", "input signed image");
    cmd.addPositional("output", "output image");
    cmd.parse();

    const Logger& log = cmd.logger();
    const QString input = cmd.positional(0);
    const QString output = cmd.positional(1);
    // Named as the signing commands name it.
    if (input == output) {
        log.error("input file can't be overwritten: %s", output.toUtf8().constData());
        return -1;
    }

    SignedImage img(log);
    if (!img.load(input))
        return -1;
    // When several options are set, keycert wins over debugcert, and debugcert over develcert.
    // Each branch that gets past its check falls through to the devel-cert clear below, which
    // produces the cascade.
    if (cmd.isSet(keyCert)) {
        if (img.keyCert.isEmpty())
            return cmd.finish(false, LogError, "image is not signed with key cert");
        img.keyCert.clear();
        img.debugCert.clear();
    } else if (cmd.isSet(debugCert)) {
        if (img.debugCert.isEmpty())
            return cmd.finish(false, LogError, "image is not signed with debug cert");
        img.debugCert.clear();
    } else if (cmd.isSet(develCert)) {
        // Nothing is cleared here; clearing the devel cert happens after the branches.
        if (img.develCert.isEmpty())
            return cmd.finish(false, LogError, "image is not signed with devel cert");
    } else {
        return cmd.finish(false, LogError, "one of keycert, debugcert and develcert should be specified");
    }
    img.develCert.clear();
    // The image is rebuilt from the remaining fields and written to the separate output path.
    return img.save(output) ? 0 : -1;
}
