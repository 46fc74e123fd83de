#include "BsdumpCommands.h"

#include "BlueScreenDumper.h"
#include "BsdumpProfile.h"
#include "Command.h"
#include "CrashFile.h"
#include "RemoteCommand.h"

namespace {

// "--profile list": the names of the settings file; no link, no positional.
int listProfiles(const Logger& logger)
{
    const QStringList names = listBsdumpProfiles(logger, bsdumpConfigPath());
    logger.info("supported profiles:");
    logger.info("  %s", names.join(", ").toUtf8().constData());
    return 0;
}

}  // namespace

int cmdBsdump(const QStringList& args)
{
    RemoteCommand cmd(args, "bsdump", "Blue screen dump. Usually it is used after target is panic. It will read",
                      RemoteCommand::OfflineLinks,
                      "setting from setting/bsdump.xml fror dump configuration, and generate\ntrace32 script.");
    QCommandLineOption profile("profile", "profile in XML file", "profile", "");
    cmd.addOption(profile);
    cmd.addPositional("output", "output directory");
    cmd.process();
    if (cmd.value(profile) == QLatin1String("list")) {
        return listProfiles(cmd.logger());
    }
    cmd.checkCount(2);

    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    BlueScreenDumper dumper(cmd.logger(), connection);
    const bool ok = dumper.loadProfile(bsdumpConfigPath(), cmd.value(profile)) && dumper.dump(cmd.positional(0));
    return cmd.finish(ok, "failed to dump blue screen");
}

int cmdCmmgen(const QStringList& args)
{
    Command cmd(args, "cmmgen", "generate cmm script from dump bin files");
    QCommandLineOption profile("profile", "profile in XML file", "profile", "");
    cmd.addOption(profile);
    cmd.addPositional("dir", "directory");
    cmd.process();
    if (cmd.value(profile) == QLatin1String("list")) {
        return listProfiles(cmd.logger());
    }
    cmd.checkCount(2);
    const bool ok = runCmmgen(cmd.logger(), bsdumpConfigPath(), cmd.value(profile), cmd.positional(0));
    return cmd.finish(ok, "failed to generate cmm script");
}

int cmdBscinfo(const QStringList& args)
{
    Command cmd(args, "bscinfo", "parse bscore file and generate cmm script");
    cmd.addPositional("bscore", "bscore file");
    if (!cmd.parse(2))
        return cmd.exitCode();
    return cmd.finish(bscoreInfo(cmd.logger(), cmd.positional(0)), "failed to generate cmm script");
}
