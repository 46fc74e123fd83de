#include "AppImageParamCommands.h"

#include "Format.h"
#include "RemoteCommand.h"

#include <QtEndian>
#include <cctype>
#include <cstring>

namespace {

// The request's size field is 16 bits wide.
constexpr quint32 kMaxParamSize = 0xFFFF;
// A diag request's 16-bit length holds its header (8), the size (2), the
// id (4) and the value.
constexpr int kMaxParamValue = 0xFFFF - 14;

// The paragraph under the title line.
QString help(const char* entry, bool fileImage)
{
    return QString::asprintf("\nThis will call %s of %s appimg. The supported ID and\n"
                             "parameter value size depends on running appimg",
                             entry, fileImage ? "file" : "flash");
}

// Hexadecimal digits, paired from the end as QByteArray::fromHex pairs
// them ("123" is 01 23). Blanks and punctuation may stand between whole
// bytes ("01:23", "01-23", the get commands' "01 23"). False for a letter
// past f, a separator inside a byte ("1 23") or no digit at all: such a
// value was mistyped, and its bytes would be some others.
bool hexBytes(const QString& text, QByteArray* bytes)
{
    QByteArray digits;
    int groups = 0;
    bool oddGroup = false;
    int run = 0;
    auto endGroup = [&] {
        if (run == 0)
            return;
        ++groups;
        oddGroup = oddGroup || run % 2 != 0;
        run = 0;
    };
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x80 && isxdigit(u)) {
            digits += char(u);
            ++run;
            continue;
        }
        if (u >= 0x80 || !(u == ' ' || u == '\t' || ispunct(u)))
            return false;
        endGroup();
    }
    endGroup();
    if (digits.isEmpty() || (groups > 1 && oddGroup))
        return false;
    *bytes = QByteArray::fromHex(digits);
    return true;
}

}  // namespace

int imgGetParamCommand(const QStringList& args, bool fileImage)
{
    const char* word = fileImage ? "fileimgget" : "flashimgget";
    const QString title = fileImage ? "get parameter from file appimg" : "get parameter from flash appimg";
    RemoteCommand cmd(args, word, title, RemoteCommand::OnlineLinks, help("get_param", fileImage));
    QCommandLineOption intOption(QStringList{"i", "int"}, "the parameter is integer or pointer, this is default");
    QCommandLineOption strOption(QStringList{"s", "str"},
                                 "the parameter is NUL ended string, size is the max string length with NUL", "size");
    QCommandLineOption binOption(QStringList{"b", "bin"}, "the parameter is binary data", "size");
    cmd.addOption(intOption);
    cmd.addOption(strOption);
    cmd.addOption(binOption);
    cmd.addPositional("id", "parameter ID");
    cmd.parse();
    const Logger& log = cmd.logger();
    // A mistyped id or size would ask for another parameter: refused before
    // the link is made.
    quint32 id = 0;
    if (!readNumberText(log, "parameter ID", cmd.positional(0), id))
        return -1;
    enum { Integer, String, Binary } form = Integer;
    quint32 size = 4;
    if (cmd.isSet(strOption)) {
        form = String;
        if (!readNumberText(log, "--str", cmd.value(strOption), size, 0, kMaxParamSize))
            return -1;
    } else if (cmd.isSet(binOption)) {
        form = Binary;
        if (!readNumberText(log, "--bin", cmd.value(binOption), size, 0, kMaxParamSize))
            return -1;
    }
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;

    const char* failure = "failed to call get_param from appimg";
    QByteArray value;
    const int rc = fileImage ? connection->fileImgGetParam(int(id), int(size), &value)
                             : connection->flashImgGetParam(int(id), int(size), &value);
    if (rc < 0) {
        cmd.reportFailure(LogInfo, "parameter " + cmd.positional(0), *connection, rc);
        return cmd.finish(false, failure);
    }

    switch (form) {
    case String: {
        const int nul = value.indexOf('\0');
        log.info("0x%x: %s", id, (nul < 0 ? value : value.left(nul)).constData());
        break;
    }
    case Binary:
        log.info("0x%x: %s", id, value.toHex(' ').constData());
        break;
    case Integer: {
        // A diag target may answer with fewer than four bytes: the missing
        // high bytes count as 0 rather than being read past the value.
        uchar bytes[4] = {0, 0, 0, 0};
        memcpy(bytes, value.constData(), size_t(qMin(value.size(), 4)));
        const quint32 v = qFromLittleEndian<quint32>(bytes);
        log.info("0x%x: %d/0x%x", id, qint32(v), v);
        break;
    }
    }
    return 0;
}

int imgSetParamCommand(const QStringList& args, bool fileImage)
{
    const char* word = fileImage ? "fileimgset" : "flashimgset";
    const QString title = fileImage ? "set parameter to file appimg" : "set parameter to flash appimg";
    RemoteCommand cmd(args, word, title, RemoteCommand::OnlineLinks, help("set_param", fileImage));
    QCommandLineOption intOption(QStringList{"i", "int"}, "the parameter is integer or pointer", "value");
    QCommandLineOption strOption(QStringList{"s", "str"}, "the parameter is NUL ended string", "value");
    QCommandLineOption binOption(QStringList{"b", "bin"}, "the parameter is binary data", "value");
    cmd.addOption(intOption);
    cmd.addOption(strOption);
    cmd.addOption(binOption);
    cmd.addPositional("id", "parameter ID");
    cmd.parse();
    // A mistyped id or value would write some other parameter or value:
    // refused before any link is made.
    const Logger& log = cmd.logger();
    quint32 id = 0;
    if (!readNumberText(log, "parameter ID", cmd.positional(0), id))
        return -1;
    QByteArray value;
    const bool provided = cmd.isSet(intOption) || cmd.isSet(strOption) || cmd.isSet(binOption);
    if (cmd.isSet(intOption)) {
        quint32 number = 0;
        if (!readNumberText(log, "--int", cmd.value(intOption), number))
            return -1;
        value.resize(4);
        qToLittleEndian<quint32>(number, value.data());
    } else if (cmd.isSet(strOption)) {
        value = cmd.value(strOption).toUtf8();
    } else if (cmd.isSet(binOption)) {
        if (!hexBytes(cmd.value(binOption), &value)) {
            log.error("invalid --bin %s, hexadecimal bytes expected", cmd.value(binOption).toUtf8().constData());
            return -1;
        }
    }
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    if (!provided) {
        log.info("missing option --int, --str or --bin");
        return cmd.finish(false, "parameter value is not provided");
    }
    const char* failure = "failed to call set_param from appimg";
    const QString subject = "parameter " + cmd.positional(0);
    if (value.size() > kMaxParamValue) {
        log.info("%s: a value of %d bytes, at most %d fit a request", subject.toUtf8().constData(), value.size(),
                 kMaxParamValue);
        return cmd.finish(false, failure);
    }
    const int rc = fileImage ? connection->fileImgSetParam(int(id), value) : connection->flashImgSetParam(int(id), value);
    if (rc < 0)
        cmd.reportFailure(LogInfo, subject, *connection, rc);
    return cmd.finish(rc >= 0, failure);
}

int cmdFlashimgget(const QStringList& args) { return imgGetParamCommand(args, false); }
int cmdFlashimgset(const QStringList& args) { return imgSetParamCommand(args, false); }
int cmdFileimgget(const QStringList& args) { return imgGetParamCommand(args, true); }
int cmdFileimgset(const QStringList& args) { return imgSetParamCommand(args, true); }
