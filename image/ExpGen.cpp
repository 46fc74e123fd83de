#include "ExpGen.h"

#include "CommandChecks.h"
#include "FileIo.h"
#include "Format.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The compiler's TMPDIR, inside its working folder.
constexpr char kCompilerTmp[] = "tmp";

const QStringList kReservedNames = {"prvCoreExportTagComp", "gCoreApiTable", "gCoreExportVersion"};

// Names are pasted into C and assembler text: only C identifiers pass.
bool isCIdentifier(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const ushort c = name.at(i).unicode();
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

QString tagText(quint32 tag)
{
    return formatString("0x%08x", tag);
}

} // namespace

quint32 coreExportTag(const QString& name)
{
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
    return qFromBigEndian<quint32>(digest.constData());
}

namespace {

// "@major.minor" as sscanf's "@%d.%d" reads it: white space and a sign
// before each number, whatever follows the minor ignored ("@2.3 beta",
// "@2.3.1"). Each must fit 16 bits, or the version would be another one.
bool readVersion(const Logger& logger, const QByteArray& place, const QString& line, quint32& version)
{
    const QString rest = line.mid(1);
    const int dot = rest.indexOf('.');
    if (dot < 0) {
        logger.error("%s: invalid version %s, @major.minor expected", place.constData(), utf8(line).constData());
        return false;
    }
    // The major's digits must run up to the dot, which the format matches
    // right after them.
    const QString majorText = rest.left(dot);
    quint64 major = 0;
    int end = 0;
    NumberRead why = readLeadingNumber(majorText, Notation::Scanf, 0, 0xFFFF, &major, &end);
    if (why != NumberRead::NoNumber && end != majorText.size())
        why = NumberRead::NoNumber;
    if (why != NumberRead::Good) {
        logger.error("%s: %s", place.constData(), numberProblem("major version", majorText, why, 0, 0xFFFF).constData());
        return false;
    }
    quint32 minor = 0;
    if (!readNumberField(logger, place, "minor version", rest.mid(dot + 1), minor, 0xFFFF, Notation::Scanf))
        return false;
    version = quint32(major) << 16 | minor;
    if (version == 0) {
        logger.error("%s: invalid version %s, a version above 0.0 expected", place.constData(),
                     utf8(line).constData());
        return false;
    }
    return true;
}

} // namespace

bool ExportList::parse(const Logger& logger, const QString& path, const QByteArray& text)
{
    version = 0;
    tagByName.clear();
    nameByTag.clear();
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    int lineNumber = 0;
    for (const QByteArray& raw : lines) {
        ++lineNumber;
        QString line = QString::fromUtf8(raw);
        const int hash = line.indexOf('#');
        if (hash == 0)
            continue;
        if (hash > 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;

        if (version == 0) {
            if (!line.startsWith('@'))
                continue;
            if (!readVersion(logger, filePlace(path, lineNumber), line, version))
                return false;
            continue;
        }

        const QString& name = line;
        if (!isCIdentifier(name)) {
            logger.error("invalid symbol name at line %d: %s", lineNumber, name.toUtf8().constData());
            return false;
        }
        if (tagByName.contains(name)) {
            logger.error("duplicated symbol %s", name.toUtf8().constData());
            return false;
        }
        if (kReservedNames.contains(name)) {
            logger.error("%s is reserved", name.toUtf8().constData());
            return false;
        }
        const quint32 tag = coreExportTag(name);
        if (nameByTag.contains(tag)) {
            logger.error("The followings will have the same tag: ['%s', '%s']",
                         nameByTag.value(tag).toUtf8().constData(), name.toUtf8().constData());
            return false;
        }
        tagByName.insert(name, tag);
        nameByTag.insert(tag, name);
    }
    // The file first: the format's own words name none.
    if (version == 0) {
        if (text.isEmpty())
            logger.error("%s is empty: an export list of a version line (@1.1) and names expected",
                         utf8(path).constData());
        else
            logger.error("%s:%d: the file ends with no version line (@major.minor) before the names",
                         utf8(path).constData(), lineNumber);
        logger.error("version is missing");
        return false;
    }
    if (tagByName.isEmpty()) {
        logger.error("%s:%d: the file ends with no name after the version line", utf8(path).constData(), lineNumber);
        logger.error("empty export list");
        return false;
    }
    return true;
}

bool expGenPlatform(const QString& word, ExpGenPlatform& platform)
{
    if (word == "5190" || word == "5130" || word == "5140") {
        platform = {"mips-qvm-elf-gcc", {"-EL", "-fno-builtin", "-msoft-float", "-G0"}, true};
    } else if (word == "6120" || word == "6130") {
        platform = {"arm-none-eabi-gcc",
                    {"-mcpu=cortex-a5", "-mtune=generic-armv7-a", "-mthumb", "-mfpu=neon-vfpv4", "-mfloat-abi=hard",
                     "-mno-unaligned-access", "-fno-builtin"},
                    false};
    } else if (word == "7120") {
        platform = {"arm-none-eabi-gcc",
                    {"-mcpu=cortex-m33", "-mtune=cortex-m33", "-mthumb", "-mfpu=fpv5-sp-d16", "-mfloat-abi=hard",
                     "-mno-unaligned-access", "-fsingle-precision-constant", "-fno-builtin"},
                    false};
    } else if (word == "7130") {
        platform = {"arm-none-eabi-gcc",
                    {"-mcpu=cortex-m4", "-mtune=cortex-m4", "-mthumb", "-mfpu=fpv4-sp-d16", "-mfloat-abi=hard",
                     "-mno-unaligned-access", "-fsingle-precision-constant", "-fno-builtin"},
                    false};
    } else {
        return false;
    }
    return true;
}

QString generateCoreExportSource(const QMap<quint32, QString>& nameByTag, quint32 version)
{
    QString s;
    s += "void *bsearch(const void *key, const void *base,\n"
         "              unsigned nmemb, unsigned size,\n"
         "              int (*compar)(const void *, const void *));\n"
         "struct coreExport\n"
         "{\n"
         "    unsigned tag;\n"
         "    void *function;\n"
         "};\n"
         "#define NULL (void *)0\n"
         "#define DECLARE_API(api) void api(void)\n"
         "static int prvCoreExportTagComp(const void *key, const void *p)\n"
         "{\n"
         "    unsigned tag = (unsigned)(unsigned long)key;\n"
         "    const struct coreExport *ce = (const struct coreExport *)p;\n"
         "    return (tag > ce->tag)? 1 : (tag < ce->tag)? -1 : 0;\n"
         "}\n";
    for (auto it = nameByTag.constBegin(); it != nameByTag.constEnd(); ++it)
        if (it.value() != "bsearch")
            s += QString("DECLARE_API(%1);\n").arg(it.value());
    s += "static const struct coreExport gCoreApiTable[] = {\n";
    for (auto it = nameByTag.constBegin(); it != nameByTag.constEnd(); ++it)
        s += QString("    {%1, %2},\n").arg(tagText(it.key()), it.value());
    s += "};\n";
    s += "char appImageLoadStub(const void *stub, void *dst, unsigned size)\n"
         "{\n"
         "    const unsigned *pi = (const unsigned *)stub;\n"
         "    unsigned *po = (unsigned *)dst;\n"
         "    while (size >= 8) {\n"
         "       *po++ = *pi++;\n"
         "       unsigned tag = *pi++;\n"
         "       void *p = bsearch((const void *)(unsigned long)tag,\n"
         "                         gCoreApiTable,\n"
         "                         sizeof(gCoreApiTable) / sizeof(gCoreApiTable[0]),\n"
         "                         sizeof(gCoreApiTable[0]),\n"
         "                         prvCoreExportTagComp);\n"
         "       if (p == NULL)\n"
         "           return 0;\n"
         "       *po++ = (unsigned)((struct coreExport *)p)->function;\n"
         "       size -= 8;\n"
         "    }\n"
         "    return 1;\n"
         "}\n";
    s += QString("unsigned gCoreExportVersion = %1;\n").arg(tagText(version));
    return s;
}

namespace {

QString stubHeader(quint32 version)
{
    // Aligned to its widest field, a word.
    return QString("    .section .rodata.core_stub.header, \"a\"\n"
                   "    .p2align 2\n"
                   "    .global gAppImageCoreHeader\n"
                   "gAppImageCoreHeader:\n"
                   "    .word %1\n"
                   "    .word appimg_enter\n"
                   "    .word appimg_exit\n"
                   "    .word appimg_get_param\n"
                   "    .word appimg_set_param\n"
                   "    .size gAppImageCoreHeader, .-gAppImageCoreHeader\n")
        .arg(tagText(version));
}

} // namespace

// Every stub section starts on a word: the stub's first instruction loads
// the word after it relative to the PC rounded down to a word, which is that
// word only when the stub itself is word-aligned.
QString generateMips16Stubs(const QMap<QString, quint32>& tagByName, quint32 version)
{
    QString s;
    for (auto it = tagByName.constBegin(); it != tagByName.constEnd(); ++it) {
        const QString& n = it.key();
        s += QString("    .section .text.core_stub.%1, \"ax\"\n"
                     "    .p2align 2\n"
                     "    .global %1\n"
                     "    .ent %1\n"
                     "    .set mips16\n"
                     "%1:\n"
                     "    lw $2, 4\n"
                     "    jr $2\n"
                     "    .word %2\n"
                     "    .end %1\n")
                 .arg(n, tagText(it.value()));
    }
    return s + stubHeader(version);
}

QString generateThumbStubs(const QMap<QString, quint32>& tagByName, quint32 version)
{
    QString s = "    .syntax unified\n"
                "    .thumb\n";
    for (auto it = tagByName.constBegin(); it != tagByName.constEnd(); ++it) {
        s += QString("    .section .text.core_stub.%1, \"x\"\n"
                     "    .p2align 2\n"
                     "    .global %1\n"
                     "    .thumb_func\n"
                     "%1:\n"
                     "    ldr pc, [pc, #0]\n"
                     "    .word %2\n")
                 .arg(it.key(), tagText(it.value()));
    }
    return s + stubHeader(version);
}

namespace {

// Largest object read back from the compiler: far beyond any export table.
constexpr qint64 kMaxObjectSize = 256 << 20;

// The object a compiler run made, read through the scratch folder the set
// holds (a link there is not followed, a FIFO not waited for). `shown` is
// its path, for messages: each failure says what it found, as the compiler
// did run.
bool readObject(const Logger& logger, const QString& program, const OutputFileSet& files, const QByteArray& name,
                const QString& shown, QByteArray& object)
{
    const QByteArray path = shown.toUtf8();
    const int fd = files.openInScratch(name);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            logger.error("%s ended without making %s", program.toUtf8().constData(), path.constData());
        else if (err == ELOOP)
            logger.error("%s is a symbolic link, not read", path.constData());
        else
            logger.error("failed to open %s for read%s", path.constData(), errorCause(err).constData());
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        logger.error("failed to read %s%s", path.constData(), errorCause(errno).constData());
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        logger.error("%s is %s, not a regular file, not read", path.constData(), fileKind(st.st_mode).constData());
        ::close(fd);
        return false;
    }
    const ReadStatus read = readOpenInput(fd, st, object, kMaxObjectSize);
    ::close(fd);
    logReadFailure(logger, shown, read);
    return read.ok();
}

// A process that takes its working folder from a held descriptor in the
// child, between fork and exec: no name is looked up, so a folder swapped
// under the name meanwhile is never the one it works in. Why that failed
// (an errno) comes back through `report`, closed by the exec.
class FolderProcess : public QProcess
{
public:
    FolderProcess(int folderFd, int report) : folderFd_(folderFd), report_(report) {}

protected:
    void setupChildProcess() override
    {
        // Only calls that are safe after fork in a threaded process.
        if (folderFd_ >= 0 && fchdir(folderFd_) != 0) {
            const int err = errno;
            if (::write(report_, &err, sizeof err) != ssize_t(sizeof err))
                _exit(126);
            _exit(127);
        }
    }

private:
    int folderFd_;
    int report_;
};

} // namespace

bool runCompiler(const Logger& logger, const QString& program, const QStringList& args, const QByteArray& input,
                 int timeoutMs, int folderFd, const QString& tmpDir)
{
    const QByteArray name = program.toUtf8();
    int report[2] = {-1, -1};
    if (folderFd >= 0 && pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        logger.error("failed to invoke %s%s", name.constData(), errorCause(errno).constData());
        return false;
    }
    struct Closer {
        int* fds;
        ~Closer()
        {
            for (int i = 0; i < 2; ++i)
                if (fds[i] >= 0)
                    ::close(fds[i]);
        }
    } closer{report};
    FolderProcess process(folderFd, report[1]);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!tmpDir.isEmpty()) {
        // The rest of the environment as it is.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", tmpDir);
        process.setProcessEnvironment(environment);
    }
    process.start(program, args, QIODevice::ReadWrite);
    const bool started = process.waitForStarted(timeoutMs);
    if (report[1] >= 0) {
        ::close(report[1]);
        report[1] = -1;
    }
    // The child that could not enter the folder never ran the program.
    auto enteredFolder = [&]() {
        int err = 0;
        if (report[0] < 0 || ::read(report[0], &err, sizeof err) != ssize_t(sizeof err))
            return true;
        process.waitForFinished(-1);
        logger.error("failed to invoke %s (its working folder could not be entered)%s", name.constData(),
                     errorCause(err).constData());
        return false;
    };
    if (!started) {
        logger.error("failed to invoke %s", name.constData());
        return false;
    }
    // A compiler that hangs or stops reading is ended here, by its own id.
    auto fail = [&]() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(-1);
        }
        if (enteredFolder())
            logger.error("failed to execute %s", name.constData());
        return false;
    };
    qint64 written = 0;
    while (written < input.size()) {
        const qint64 n = process.write(input.constData() + written, input.size() - written);
        if (n <= 0)
            return fail();
        written += n;
    }
    while (process.bytesToWrite() > 0)
        if (!process.waitForBytesWritten(timeoutMs))
            return fail();
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs))
        return fail();
    // A compiler that rejects its input or crashes built nothing usable.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return fail();
    return true;
}

bool generateCoreExport(const Logger& logger, const ExpGenOptions& options)
{
    // The compiler replaces its output without a question: one object must
    // not replace the other, nor the list.
    if (sameTarget(options.exportPath, options.stubPath)) {
        logger.error("export and stub are the same file, %s", options.exportPath.toUtf8().constData());
        return false;
    }
    for (const QString& output : {options.exportPath, options.stubPath}) {
        if (sameTarget(output, options.listPath)) {
            logger.error("output %s would replace the export list", output.toUtf8().constData());
            return false;
        }
    }
    QByteArray text;
    if (!readInputFile(logger, options.listPath, text, kMaxTextFileSize))
        return false;
    ExportList list;
    if (!list.parse(logger, options.listPath, text))
        return false;
    logger.info("core export version %d.%d, count %d", int(list.version >> 16), int(list.version & 0xFFFF),
                list.tagByName.size());

    const QString source = generateCoreExportSource(list.nameByTag, list.version);
    const QString stubs = options.platform.mips16 ? generateMips16Stubs(list.tagByName, list.version)
                                                  : generateThumbStubs(list.tagByName, list.version);
    // The compiler writes both objects into a folder of their own; they go
    // in place together once both are made, so that an export never meets
    // the stub of another run.
    OutputFileSet files(logger);
    const QString scratch = files.scratchFolder();
    if (scratch.isEmpty()) {
        logger.error("failed to create a temporary folder in %s%s", QDir::tempPath().toUtf8().constData(),
                     errorCause(files.pathError()).constData());
        return false;
    }
    // The compiler works in that folder, entered through the descriptor
    // held, and names its objects there relative to it; its own
    // temporaries (the assembly between the compiler proper and the
    // assembler) go into a folder inside it, named to it by TMPDIR in the
    // same way. Nothing it reads or writes passes through a folder another
    // user may change.
    const int folder = files.scratchDescriptor();
    if (mkdirat(folder, kCompilerTmp, S_IRWXU) != 0) {
        logger.error("failed to create directory %s/%s%s", scratch.toUtf8().constData(), kCompilerTmp,
                     errorCause(errno).constData());
        return false;
    }
    const QString exportObject = scratch + "/export.o";
    const QString stubObject = scratch + "/stub.o";
    const QStringList cArgs = options.platform.flags + QStringList{"-x", "c", "-O2", "-c", "-o", "export.o", "-"};
    QByteArray exported;
    if (!runCompiler(logger, options.platform.compiler, cArgs, source.toUtf8(), options.timeoutMs, folder,
                     kCompilerTmp) ||
        !readObject(logger, options.platform.compiler, files, "export.o", exportObject, exported))
        return false;
    const QStringList asArgs =
        options.platform.flags + QStringList{"-x", "assembler", "-O2", "-c", "-o", "stub.o", "-"};
    QByteArray stub;
    if (!runCompiler(logger, options.platform.compiler, asArgs, stubs.toUtf8(), options.timeoutMs, folder,
                     kCompilerTmp) ||
        !readObject(logger, options.platform.compiler, files, "stub.o", stubObject, stub))
        return false;
    // Nothing was taken from elsewhere, but a folder moved under its name
    // is said: its name is left alone, and it stays where it was put.
    if (!files.scratchInPlace())
        logger.warning("%s is no longer the folder made for the compiler: the objects were read from the folder "
                       "made, wherever it is now",
                       scratch.toUtf8().constData());
    return files.add(options.exportPath, exported, OutputFileSet::Kind::Named) &&
           files.add(options.stubPath, stub, OutputFileSet::Kind::Named) && files.commit();
}
