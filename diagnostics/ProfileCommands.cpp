/*
 * Command-line entry points for profiles: cmdProfile reads the rings of a connected target through
 * ProfileDumper, with the ELF as first positional and the prf as second, and cmdBin2prf converts a
 * saved raw buffer at the --freq tick rate, 16384 by default. Both report failure through the
 * command's finish.
 */
#include "ProfileCommands.h"

#include "Format.h"
#include "ProfileDumper.h"
#include "RemoteCommand.h"

int cmdProfile(const QStringList& args)
{
    RemoteCommand cmd(args, "profile", "Profile dump", RemoteCommand::OfflineLinks);
    QCommandLineOption ignoreJump("ignore-jump", "ignore tick jump");
    QCommandLineOption dumpRaw("dump-raw", "dump raw events");
    cmd.addOption(ignoreJump);
    cmd.addOption(dumpRaw);
    cmd.addPositional("elf", "elf file name");
    cmd.addPositional("output", "output file name");
    cmd.parse();

    QSharedPointer<BaseConnection> connection = cmd.connection();
    // Without a connection it returns -1 at once, with no message from finish.
    if (!connection)
        return -1;
    // --dump-raw also writes a .txt listing next to the prf.
    ProfileDumper dumper(cmd.logger(), connection, cmd.isSet(ignoreJump), cmd.isSet(dumpRaw));
    return cmd.finish(dumper.dump(cmd.positional(0), cmd.positional(1)), "failed to dump profile");
}

int cmdBin2prf(const QStringList& args)
{
    Command cmd(args, "bin2prf", "convert raw profile data to prf");
    QCommandLineOption freq(QStringList{"f", "freq"}, "profile tick frequency", "freq", "16384");
    cmd.addOption(freq);
    cmd.addPositional("bin", "input raw profile data file");
    cmd.addPositional("prf", "output prf file name");
    cmd.parse();

    // Decimal only; every 32-bit frequency, 0 included, is written as given.
    quint32 hz = 0;
    if (!readDecimalText(cmd.logger(), "--freq", cmd.value(freq), hz))
        return cmd.finish(false, "failed to convert profile");
    return cmd.finish(runBin2prf(cmd.logger(), cmd.positional(0), cmd.positional(1), hz),
                      "failed to convert profile");
}
