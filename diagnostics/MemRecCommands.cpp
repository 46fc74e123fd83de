/*
 * Runs the memrecdump command: it takes an output name and at least one ELF name, then has a
 * MemoryRecordDumper read the allocation records over the link and write them out.
 */
#include "MemRecCommands.h"

#include "MemRecDumper.h"
#include "RemoteCommand.h"

int cmdMemrecdump(const QStringList& args)
{
    RemoteCommand cmd(args, "memrecdump", "Memory alloc free record dump", RemoteCommand::OfflineLinks);
    cmd.addPositional("output", "output file name");
    cmd.addPositional("elf", "elf file name", "elf...");
    cmd.parse(Command::AtLeast);

    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const QStringList positionals = cmd.positionals();
    MemoryRecordDumper dumper(cmd.logger(), connection);
    // The first positional is the output file and every one after it is an ELF file.
    const bool ok = dumper.dump(positionals.mid(1), positionals.at(0));
    return cmd.finish(ok, "failed to dump memory allocation records");
}
