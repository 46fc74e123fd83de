/*
 * Reads a range of target memory one 32-bit word at a time over the remote connection. It logs
 * each word's address, its value and the symbol that the loaded ELF files give for that value. The
 * arguments are parsed and the ELF set is loaded before the first read, and any failed read ends
 * the listing with -1.
 */
#include "StackListCommand.h"

#include "ElfUtils.h"
#include "Format.h"
#include "RemoteCommand.h"

int cmdStacklist(const QStringList& args)
{
    RemoteCommand cmd(args, "stacklist", "list memory and corresponding function name.", RemoteCommand::OfflineLinks);
    cmd.addPositional("address", "starting address");
    cmd.addPositional("size", "size to be shown");
    cmd.addPositional("elf", "one or more elf file names", "elf...");
    cmd.parse(Command::AtLeast);
    quint32 address = 0;
    quint32 size = 0;
    if (!readNumberText(cmd.logger(), "address", cmd.positional(0), address) ||
        !readNumberText(cmd.logger(), "size", cmd.positional(1), size))
        return -1;
    const QStringList elfFiles = cmd.positionals().mid(2);

    QSharedPointer<BaseConnection> connection = cmd.connection(LogError);
    if (!connection)
        return -1;
    const Logger& log = cmd.logger();
    ElfFileSet elves(log);
    if (!elves.load(elfFiles)) {
        log.error("failed to load elf files");
        return -1;
    }
    // 64-bit offsets: a size near 4 GiB must not wrap into an endless loop.
    for (quint64 offset = 0; offset < size; offset += 4) {
        // Words are read in 4-byte steps, so a size of 6 reads two words, at address and at
        // address+4.
        const quint32 at = address + quint32(offset);
        quint32 value = 0;
        if (connection->read32(at, &value) != 0)
            return -1;
        log.info("0x%08x 0x%08x %s", at, value, elves.symbolize(value).toUtf8().constData());
    }
    return 0;
}
