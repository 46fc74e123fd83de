/*
 * Maps each subcommand word to the handler that runs it. The written list SubcommandEntries is
 * turned by tableOf into the map SubcommandTable, through which a word is looked up, and
 * cmdCmdlist prints the words that map holds. The map is built from the list during static
 * initialisation, so it needs the list initialised first; within this one file, definition order
 * gives that. The list keeps every entry as written, while the map holds one handler per word.
 */
#include "SubcommandTable.h"

#include "AppCommands.h"
#include "BsdumpCommands.h"
#include "CrashFile.h"
#include "ElfConvertCommands.h"
#include "ExpGenCommand.h"
#include "FotaCommands.h"
#include "FlashCommands.h"
#include "HwdescCommands.h"
#include "GdbServerCommand.h"
#include "LodCommands.h"
#include "KeyCommands.h"
#include "SignCommands.h"
#include "SimageCommands.h"
#include "HeapCommands.h"
#include "Logger.h"
#include "MemRecCommands.h"
#include "MemoryCommands.h"
#include "PacCommands.h"
#include "NvCommands.h"
#include "ProfileCommands.h"
#include "LzmarCommands.h"
#include "AppImageParamCommands.h"
#include "FileCommands.h"
#include "NvItemCommands.h"
#include "OsInfoCommands.h"
#include "SerialWatchCommand.h"
#include "StackListCommand.h"
#include "SystemCommands.h"

// Every command that exists, word to handler. Filled here, in one list, so
// that no static library drops a command nobody references.
const QVector<SubcommandEntry> SubcommandEntries = {
    {"appimginfo", cmdAppimginfo},
    {"bin2lod", cmdBin2lod},
    {"bin2prf", cmdBin2prf},
    {"bscinfo", cmdBscinfo},
    {"bsdump", cmdBsdump},
    {"cmdlist", cmdCmdlist},
    {"cmmgen", cmdCmmgen},
    {"elf2bin", cmdElf2bin},
    {"elf2lod", cmdElf2lod},
    {"elf2romhex", cmdElf2romhex},
    {"expgen", cmdExpgen},
    {"fotacreate1", cmdFotacreate1},
    {"fotacreate2", cmdFotacreate2},
    {"fotainfo", cmdFotainfo},
    {"fbdevdump1", cmdFbdevdump1},
    {"fbdevdump2", cmdFbdevdump2},
    {"fbdevgen", cmdFbdevgen},
    {"hwcgen", cmdHwcgen},
    {"hwsvdgen", cmdHwsvdgen},
    {"gdbserver", cmdGdbserver},
    {"lcrc", cmdLcrc},
    {"lod2bin", cmdLod2bin},
    {"lodmerge", cmdLodmerge},
    {"lzmard2", cmdLzmard2},
    {"lzmard3", cmdLzmard3},
    {"lzmare2", cmdLzmare2},
    {"lzmare3", cmdLzmare3},
    {"memdump", cmdMemdump},
    {"memwrite", cmdMemwrite},
    {"mkappimg", cmdMkappimg},
    {"mknullsimage", cmdMknullsimage},
    {"mksimage", cmdMksimage},
    {"mkuimage", cmdMkuimage},
    {"memrecdump", cmdMemrecdump},
    {"heapreport", cmdHeapreport},
    {"pacdump", cmdPacdump},
    {"pacinfo", cmdPacinfo},
    {"pacmerge", cmdPacmerge},
    {"pacstrip", cmdPacstrip},
    {"pacsubst", cmdPacsubst},
    {"sectdump", cmdSectdump},
    {"sffsdump", cmdSffsdump},
    {"uimageinfo", cmdUimageinfo},
    {"profile", cmdProfile},
    {"sclearsign", cmdSclearsign},
    {"simageinfo", cmdSimageinfo},
    {"skeygen", cmdSkeygen},
    {"spubkeyhash", cmdSpubkeyhash},
    {"ssign", cmdSsign},
    {"ssignall", cmdSsignall},
    {"ssigndebug", cmdSsigndebug},
    {"ssigndevel", cmdSsigndevel},
    {"nvlist", cmdNvlist},
    {"nvdelta", cmdNvdelta},
    {"nvextract", cmdNvextract},
    {"nvprjdump", cmdNvprjdump},
    {"nvprjdiff", cmdNvprjdiff},
    {"deltanvmig", cmdDeltanvmig},
    {"comdump", cmdComdump},
    {"filesize", cmdFilesize},
    {"fileimgget", cmdFileimgget},
    {"fileimgset", cmdFileimgset},
    {"flashimgget", cmdFlashimgget},
    {"flashimgset", cmdFlashimgset},
    {"getfile", cmdGetfile},
    {"heapinfo", cmdHeapinfo},
    {"irqinfo", cmdIrqinfo},
    {"listdir", cmdListdir},
    {"listpart", cmdListpart},
    {"mkdir", cmdMkdir},
    {"mkpath", cmdMkpath},
    {"panic", cmdPanic},
    {"ping", cmdPing},
    {"pmdump", cmdPmdump},
    {"profilesmode", cmdProfilesmode},
    {"putfile", cmdPutfile},
    {"readnv", cmdReadnv},
    {"reboot", cmdReboot},
    {"rebootdnld", cmdRebootdnld},
    {"rename", cmdRename},
    {"rmdir", cmdRmdir},
    {"rmfile", cmdRmfile},
    {"rmpath", cmdRmpath},
    {"shutdown", cmdShutdown},
    {"stacklist", cmdStacklist},
    {"writenv", cmdWritenv},
};

namespace {

// Builds the lookup map in list order. QMap::insert replaces the value of a key already present,
// so a word listed twice ends up with the handler of its last entry, and the map then has fewer
// keys than the list has entries.
QMap<QString, SubcommandHandler> tableOf(const QVector<SubcommandEntry>& entries)
{
    QMap<QString, SubcommandHandler> table;
    // Every word here is an ASCII literal, so the Latin-1 conversion yields exactly the characters
    // written.
    for (const SubcommandEntry& e : entries)
        table.insert(QString::fromLatin1(e.word), e.handler);
    return table;
}

} // namespace

// Defined after the list: one translation unit initialises in order.
const QMap<QString, SubcommandHandler> SubcommandTable = tableOf(SubcommandEntries);

// Ignores its arguments and always returns 0. It prints every word the map holds, once each, on a
// single info-level line.
int cmdCmdlist(const QStringList&)
{
    Logger log(new LoggerImpConsole, LogInfo);
    QStringList words = SubcommandTable.keys();
    // Case-sensitive sorting compares character codes, so a word with a leading capital would come
    // before every all-lowercase word.
    words.sort(Qt::CaseSensitive);
    // The words are joined by single spaces into one line, for example "appimginfo bin2lod bin2prf
    // bscinfo ...", which is easy to split or grep.
    log.info(words.join(' '));
    return 0;
}
