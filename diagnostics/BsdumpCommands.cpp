/*
 * Three command-line entry points live here. bsdump dumps a linked target's regions from a profile
 * in the settings file, using BlueScreenDumper. cmmgen rewrites the scripts for region files
 * already in a directory. bscinfo turns a bscore crash file into region files and scripts. Each
 * one parses its arguments, runs its work and returns what cmd.finish makes of the success flag
 * and failure message. bsdump and cmmgen share a required --profile option, whose value list
 * answers with the profile names.
 */
#include "BsdumpCommands.h"

#include "BlueScreenDumper.h"
#include "BsdumpProfile.h"
#include "Command.h"
#include "CrashFile.h"
#include "FileIo.h"
#include "RemoteCommand.h"

namespace {

// "--profile list": the names of the settings file; no link, no positional.
void addProfileList(Command& cmd, const QCommandLineOption& profile)
{
    // The names come from the settings file beside the program, read with the command's own
    // logger.
    cmd.addListAnswer(profile, "supported profiles:",
                      [&cmd] { return listBsdumpProfiles(cmd.logger(), bsdumpConfigPath()); });
}

}  // namespace

int cmdBsdump(const QStringList& args)
{
    RemoteCommand cmd(args, "bsdump", "Blue screen dump. Usually it is used after target is panic. It will read",
                      RemoteCommand::OfflineLinks,
                      "setting from setting/bsdump.xml fror dump configuration, and generate\ntrace32 script.");
    QCommandLineOption profile("profile", "profile in XML file, list to show the names", "profile", "");
    cmd.addOption(profile, Command::Required);
    addProfileList(cmd, profile);
    cmd.addPositional("output", "output directory");
    cmd.parse();
    // Read after the link is made, which may say something first.
    noteInputPaths({bsdumpConfigPath()});

    QSharedPointer<BaseConnection> connection = cmd.connection();
    // A null connection ends the command with -1, bypassing cmd.finish and its failure message.
    if (!connection)
        return -1;
    BlueScreenDumper dumper(cmd.logger(), connection);
    // The && means the dump runs only after the profile loaded. The output directory is the first
    // positional argument.
    const bool ok = dumper.loadProfile(bsdumpConfigPath(), cmd.value(profile)) && dumper.dump(cmd.positional(0));
    return cmd.finish(ok, "failed to dump blue screen");
}

int cmdCmmgen(const QStringList& args)
{
    Command cmd(args, "cmmgen", "generate cmm script from dump bin files");
    QCommandLineOption profile("profile", "profile in XML file, list to show the names", "profile", "");
    cmd.addOption(profile, Command::Required);
    addProfileList(cmd, profile);
    cmd.addPositional("dir", "directory");
    cmd.parse();
    // cmmgen is a plain Command with no target link. runCmmgen loads the profile itself from the
    // same settings file.
    const bool ok = runCmmgen(cmd.logger(), bsdumpConfigPath(), cmd.value(profile), cmd.positional(0));
    return cmd.finish(ok, "failed to generate cmm script");
}

int cmdBscinfo(const QStringList& args)
{
    Command cmd(args, "bscinfo", "parse bscore file and generate cmm script");
    cmd.addPositional("bscore", "bscore file");
    cmd.parse();
    return cmd.finish(bscoreInfo(cmd.logger(), cmd.positional(0)), "failed to generate cmm script");
}
