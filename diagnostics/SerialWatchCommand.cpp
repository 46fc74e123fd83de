#include "SerialWatchCommand.h"

#include "Command.h"
#include "Format.h"
#include "SerialPortMonitor.h"

#include <QCoreApplication>

int cmdComdump(const QStringList& args)
{
    Command cmd(args, "comdump", "dump uart raw data",
                "\nCounts the bytes that arrive on the port and reports the total and the\n"
                "rate every second, and the port's disconnections and reconnections.\n"
                "Runs until the process is ended.");
    cmd.addPositional("port", "uart port name");
    cmd.addPositional("baud", "uart port baud rate");
    cmd.parse();
    // A typo must not look like an unplugged cable: the monitor would wait
    // for ever without a word.
    quint64 baud = 0;
    if (readWholeNumber(cmd.positional(1), Notation::Decimal, 1, 0x7FFFFFFF, &baud) != NumberRead::Good) {
        cmd.logger().error("invalid baud %s, a decimal number from 1 to 2147483647 expected",
                           cmd.positional(1).toUtf8().constData());
        return -1;
    }
    // Reports must reach a pipe as they happen, not when a buffer fills.
    makeStdoutLineBuffered();
    SerialDump monitor(cmd.logger());
    bool opened = false;
    // A port that is not there yet is waited for by the monitor.
    emit monitor.callOpen(&opened, cmd.positional(0), int(baud));
    QCoreApplication::exec();
    return 0;
}
