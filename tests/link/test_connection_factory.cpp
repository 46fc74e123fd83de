/*
 * Checks how the command line and the device environment variable pick a link: the parsing of
 * "port,baud" values, the order in which the online and offline option sets are registered, and
 * which connection each factory builds and what it logs for each mix of options and environment.
 * Each factory case runs with its own parser, capturing logger and EnvGuard, so nothing carries
 * over between cases. Every case that connects loads a small script written by Script, and the
 * last test reads that script's bytes back through the connection.
 */
#include "ConnectionFactory.h"
#include "LogCapture.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Holds the device environment variable for one scope. The destructor always unsets it rather than
// restoring an earlier value, so each case starts from an unset variable.
struct EnvGuard
{
    explicit EnvGuard(const QByteArray& value)
    {
        // A null array unsets the variable, while an empty but non-null one sets it to the empty
        // string; the "empty env" case relies on the two being told apart.
        if (value.isNull())
            qunsetenv(kDeviceEnvironment);
        else
            qputenv(kDeviceEnvironment, value);
    }
    ~EnvGuard() { qunsetenv(kDeviceEnvironment); }
};

// Writes a four-byte binary and a script that loads it at 0x80001000, both into a temporary folder
// that lives as long as the object.
struct Script
{
    // The folder member is built before this body runs, so filePath already points into it. The
    // script names the binary without a folder, and both files sit side by side.
    Script()
    {
        QFile bin(dir.filePath("m.bin"));
        bin.open(QIODevice::WriteOnly);
        // These four bytes read back as the little-endian word 0x44434241 in the mips test.
        bin.write("ABCD");
        QFile cmm(path());
        cmm.open(QIODevice::WriteOnly);
        cmm.write("DATA.LOAD.BINARY m.bin 0x80001000 /NOCLEAR\n");
    }
    QString path() const { return dir.filePath("s.cmm"); }
    // QTemporaryDir removes the folder and both files when the Script goes out of scope, so each
    // test keeps its Script alive while it uses the connection.
    QTemporaryDir dir;
};

// A port path that does not exist, so opening it fails and produces the two "failed to open" lines
// that the expected messages build from it.
const char* const kMissing = "/nonexistent/korvex-port";

}  // namespace

// Only well-formed "port,baud" pairs with a positive decimal baud pass. A missing or empty baud,
// zero, a word, a sign, a third part or an empty value are all rejected.
TEST(LinkSelection, PortAndBaud)
{
    struct Case {
        const char* value;
        bool ok;
        const char* port;
        int baud;
    };
    const QList<Case> cases = {
        {"COM5,921600", true, "COM5", 921600},
        {"/dev/ttyUSB0,115200", true, "/dev/ttyUSB0", 115200},
        {"COM3", false, "", 0},
        {"COM3,", false, "", 0},
        {"COM3,0", false, "", 0},
        {"COM3,fast", false, "", 0},
        {"COM3,-9600", false, "", 0},
        {"COM3,9600,8", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        QString port;
        // Port and baud are compared only for accepted values, so what the parser leaves in them
        // on failure is not checked.
        int baud = 0;
        EXPECT_EQ(parsePortAndBaud(c.value, &port, &baud), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(port, QString(c.port));
            EXPECT_EQ(baud, c.baud);
        }
    }
}

TEST(LinkSelection, OptionsAreRegisteredInOrder)
{
    // Collects option names in help order: a trimmed help line such as "--uart <port,baud>  ..."
    // yields its first word without the dashes, "uart".
    auto order = [](const QString& help) {
        QStringList found;
        for (const QString& line : help.split('\n')) {
            const QString t = line.trimmed();
            if (t.startsWith("--"))
                found << t.section(' ', 0, 0).mid(2);
        }
        return found;
    };
    QCommandLineParser online;
    addChannelOptions(online);
    EXPECT_EQ(order(online.helpText()),
              QStringList({"uart", "debughost", "debuguart", "brelink", "diagport", "channelserver"}));
    EXPECT_TRUE(online.helpText().contains("--uart <port,baud>"));
    EXPECT_TRUE(online.helpText().contains("--brelink <host:port>"));
    // The offline set is the online set with cmm and mips appended.
    QCommandLineParser offline;
    addOfflineChannelOptions(offline);
    EXPECT_EQ(order(offline.helpText()), QStringList({"uart", "debughost", "debuguart", "brelink", "diagport",
                                                      "channelserver", "cmm", "mips"}));
    EXPECT_TRUE(offline.helpText().contains("--cmm <cmm>"));
    // mips shows no value placeholder in the help, so it is a flag that takes no argument.
    EXPECT_FALSE(offline.helpText().contains("--mips <"));
}

// Each case lists the arguments, the environment value, which factory runs, whether a connection
// comes back and every logged line in order.
TEST(LinkSelection, FactoryOutcomesAndMessages)
{
    Script script;
    const QString cmm = script.path();
    struct Case {
        const char* what;
        QStringList args;
        QByteArray env;   // null: unset
        bool online;
        bool connects;
        QStringList messages;
    };
    const QString missing = QString(kMissing) + ",115200";
    // Each failure says what is wrong on the line before the factory's own;
    // a port that does not open, before the opener's own line.
    const QString noPortCause =
        QString("failed to open %1 for read and write: no such file or directory").arg(kMissing);
    const QString noPort = QString("failed to open port: %1").arg(kMissing);
    const QString unknown = "unknown channel type";
    // The offline list names --cmm and the online one below does not; this is how the two
    // factories' "no link given" lines differ.
    const QString none = "no link given: one of --uart, --debuguart, --debughost, --diagport, --channelserver, "
                         "--brelink, --cmm, or KORVEX_DEVICE=type:value";
    const QString noneOnline = "no link given: one of --uart, --debuguart, --debughost, --diagport, "
                               "--channelserver, --brelink, or KORVEX_DEVICE=type:value";
    // These are the prefixes the environment value may carry. Matching is case-sensitive, as the
    // "UART:" case shows.
    const QString types = "type:value expected with a type of uart, debuguart, debughost, diagport, channelserver, "
                          "brelink, cmm";
    const QString noScript = QString("failed to open %1 for read: No such file or directory")
                                 .arg(script.dir.filePath("none.cmm"));
    // A script is a link of a known type: one that does not load says so in
    // place of "unknown channel type".
    const QString notLoaded = "failed to load cmm script " + script.dir.filePath("none.cmm");
    const QList<Case> cases = {
        {"nothing", {}, QByteArray(), false, false, {none, unknown}},
        {"nothing online", {}, QByteArray(), true, false, {noneOnline, unknown}},
        {"empty env", {}, "", false, false, {none, unknown}},
        {"cmm option", {"--cmm", cmm}, QByteArray(), false, true, {}},
        {"cmm env", {}, "cmm:" + cmm.toUtf8(), false, true, {}},
        {"cmm env online", {}, "cmm:" + cmm.toUtf8(), true, false,
         {QString("invalid KORVEX_DEVICE cmm:%1, this command takes no offline image").arg(cmm), unknown}},
        {"cmm missing script", {"--cmm", script.dir.filePath("none.cmm")}, QByteArray(), false, false,
         {noScript, notLoaded}},
        {"cmm env missing script", {}, "cmm:" + script.dir.filePath("none.cmm").toUtf8(), false, false,
         {noScript, notLoaded}},
        {"cmm folder", {"--cmm", script.dir.path()}, QByteArray(), false, false,
         {QString("failed to open %1 for read: it is a folder").arg(script.dir.path()),
          "failed to load cmm script " + script.dir.path()}},
        // The environment is tried after a script that did not load: what
        // it names decides the last line.
        {"missing script, env script", {"--cmm", script.dir.filePath("none.cmm")}, "cmm:" + cmm.toUtf8(), false,
         true, {noScript, notLoaded}},
        {"missing script, env port", {"--cmm", script.dir.filePath("none.cmm")}, "uart:" + missing.toUtf8(), false,
         false, {noScript, notLoaded, noPortCause, noPort, unknown}},
        {"missing script, env unknown word", {"--cmm", script.dir.filePath("none.cmm")}, "serial:COM3,9600", false,
         false, {noScript, notLoaded, "invalid KORVEX_DEVICE serial:COM3,9600, " + types, unknown}},
        {"port, env missing script", {"--uart", missing}, "cmm:" + script.dir.filePath("none.cmm").toUtf8(), false,
         false, {noPortCause, noPort, noScript, notLoaded}},
        {"option without baud", {"--uart", "/dev/ttyUSB0"}, QByteArray(), false, false,
         {"invalid --uart /dev/ttyUSB0, port,baud expected: the baud rate is missing", unknown}},
        {"option without port", {"--diagport", ",115200"}, QByteArray(), false, false,
         {"invalid --diagport ,115200, port,baud expected: the port name is missing", unknown}},
        {"option of three parts", {"--debughost", "a,1,2"}, QByteArray(), false, false,
         {"invalid --debughost a,1,2, port,baud expected", unknown}},
        // A TCP link without its port would be asked for port 65535.
        {"brelink without port", {"--brelink", "10.0.0.2"}, QByteArray(), false, false,
         {"invalid --brelink 10.0.0.2, host:port expected: the port is missing", unknown}},
        {"channel server port 0", {"--channelserver", "127.0.0.1:0"}, QByteArray(), true, false,
         {"invalid --channelserver 127.0.0.1:0, host:port expected: the port is no number from 1 to 65535", unknown}},
        {"brelink without host", {}, "brelink::6000", false, false,
         {"invalid KORVEX_DEVICE brelink::6000, host:port expected", unknown}},
        {"env without baud", {}, "uart:COM3", false, false,
         {"invalid KORVEX_DEVICE uart:COM3, port,baud expected: the baud rate is missing", unknown}},
        {"env baud 0", {}, "uart:COM3,0", false, false,
         {"invalid KORVEX_DEVICE uart:COM3,0, port,baud expected: the baud rate is no decimal number above 0", unknown}},
        {"env unknown word", {}, "serial:COM3,9600", false, false,
         {"invalid KORVEX_DEVICE serial:COM3,9600, " + types, unknown}},
        {"env word case", {}, "UART:COM3,9600", false, false,
         {"invalid KORVEX_DEVICE UART:COM3,9600, " + types, unknown}},
        {"missing port", {"--uart", missing}, QByteArray(), false, false, {noPortCause, noPort, unknown}},
        {"missing diag port", {"--diagport", missing}, QByteArray(), false, false, {noPortCause, noPort, unknown}},
        // uart is tried first and decides: neither debughost nor cmm is opened.
        {"uart before debughost", {"--debughost", "/nonexistent/other,9600", "--uart", missing}, QByteArray(),
         false, false, {noPortCause, noPort, unknown}},
        {"uart before cmm", {"--cmm", cmm, "--uart", missing}, QByteArray(), false, false,
         {noPortCause, noPort, unknown}},
        // A link option that fails to open is followed by KORVEX_DEVICE.
        {"failed option, env", {"--debuguart", missing}, "cmm:" + cmm.toUtf8(), false, true, {noPortCause, noPort}},
        {"malformed option, env", {"--debuguart", "COM1"}, "cmm:" + cmm.toUtf8(), false, true,
         {"invalid --debuguart COM1, port,baud expected: the baud rate is missing"}},
        {"env missing port", {}, "debughost:" + missing.toUtf8(), false, false, {noPortCause, noPort, unknown}},
    };
    // The guard is declared first in the body, so it is destroyed last and the variable is unset
    // only after the connection is gone.
    for (const Case& c : cases) {
        EnvGuard env(c.env);
        QCommandLineParser parser;
        if (c.online)
            addChannelOptions(parser);
        else
            addOfflineChannelOptions(parser);
        // The first entry is taken as the program name and is not parsed as an option.
        ASSERT_TRUE(parser.parse(QStringList({"korvex"}) + c.args)) << c.what;
        std::shared_ptr<QStringList> lines;
        // The capturing logger fills lines, and the comparison below takes the whole list, so an
        // extra or missing line fails the case.
        Logger log = capturingLogger(lines, LogInfo);
        // A null pointer is the factory's way of reporting that no link opened.
        QScopedPointer<BaseConnection> connection(c.online ? createOnlineConnection(log, parser)
                                                            : createConnection(log, parser));
        EXPECT_EQ(!connection.isNull(), c.connects) << c.what;
        EXPECT_EQ(*lines, c.messages) << c.what << ": " << lines->join(" | ").toStdString();
        // Every connecting case loads a script, so the link it builds is of the Simulate type.
        if (connection)
            EXPECT_EQ(connection->type(), DeviceChannel::Simulate) << c.what;
    }
}

// --mips is passed in both passes, but only a script given by --cmm picks it up; a script named in
// the environment loads without it.
TEST(LinkSelection, MipsMaskOnlyFromTheOption)
{
    Script script;
    for (bool fromEnv : {false, true}) {
        // In the environment pass --cmm is left out, so the environment variable is the only link
        // the factory finds.
        EnvGuard env(fromEnv ? "cmm:" + script.path().toUtf8() : QByteArray());
        QCommandLineParser parser;
        addOfflineChannelOptions(parser);
        QStringList args = {"korvex", "--mips"};
        if (!fromEnv)
            args << "--cmm" << script.path();
        ASSERT_TRUE(parser.parse(args));
        QScopedPointer<BaseConnection> connection(createConnection(Logger(), parser));
        ASSERT_TRUE(connection);
        quint32 v = 0;
        ASSERT_EQ(connection->read32(0xA0001000, &v), 0);
        // With --cmm, 0xA0001000 reads the bytes loaded at 0x80001000, "ABCD" as 0x44434241. From
        // the environment it does not, and the read returns 0xEEEEEEEE instead.
        EXPECT_EQ(v, fromEnv ? 0xEEEEEEEEu : 0x44434241u);
        // The load address itself reads the script's bytes in both passes.
        ASSERT_EQ(connection->read32(0x80001000, &v), 0);
        EXPECT_EQ(v, 0x44434241u);
    }
}
