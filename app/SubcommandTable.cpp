#include "SubcommandTable.h"

#include "AppCommands.h"
#include "AppImageParamCommands.h"
#include "ElfConvertCommands.h"
#include "ExpGenCommand.h"
#include "FileCommands.h"
#include "LodCommands.h"
#include "KeyCommands.h"
#include "SignCommands.h"
#include "SimageCommands.h"
#include "Logger.h"
#include "MemoryCommands.h"
#include "NvCommands.h"
#include "OsInfoCommands.h"
#include "PacCommands.h"
#include "LzmarCommands.h"
#include "SerialWatchCommand.h"
#include "StackListCommand.h"
#include "SystemCommands.h"

// Every command that exists, word to handler. Filled here, in one list, so
// that no static library drops a command nobody references.
const QMap<QString, SubcommandHandler> SubcommandTable = {
    {"appimginfo", cmdAppimginfo},
    {"bin2lod", cmdBin2lod},
    {"cmdlist", cmdCmdlist},
    {"comdump", cmdComdump},
    {"elf2bin", cmdElf2bin},
    {"elf2lod", cmdElf2lod},
    {"elf2romhex", cmdElf2romhex},
    {"expgen", cmdExpgen},
    {"fileimgget", cmdFileimgget},
    {"fileimgset", cmdFileimgset},
    {"filesize", cmdFilesize},
    {"flashimgget", cmdFlashimgget},
    {"flashimgset", cmdFlashimgset},
    {"getfile", cmdGetfile},
    {"heapinfo", cmdHeapinfo},
    {"irqinfo", cmdIrqinfo},
    {"lcrc", cmdLcrc},
    {"listdir", cmdListdir},
    {"listpart", cmdListpart},
    {"lod2bin", cmdLod2bin},
    {"lodmerge", cmdLodmerge},
    {"lzmard2", cmdLzmard2},
    {"lzmard3", cmdLzmard3},
    {"lzmare2", cmdLzmare2},
    {"lzmare3", cmdLzmare3},
    {"memdump", cmdMemdump},
    {"memwrite", cmdMemwrite},
    {"mkappimg", cmdMkappimg},
    {"mkdir", cmdMkdir},
    {"mknullsimage", cmdMknullsimage},
    {"mkpath", cmdMkpath},
    {"mksimage", cmdMksimage},
    {"mkuimage", cmdMkuimage},
    {"pacdump", cmdPacdump},
    {"pacinfo", cmdPacinfo},
    {"pacmerge", cmdPacmerge},
    {"pacstrip", cmdPacstrip},
    {"pacsubst", cmdPacsubst},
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
    {"sclearsign", cmdSclearsign},
    {"sectdump", cmdSectdump},
    {"shutdown", cmdShutdown},
    {"simageinfo", cmdSimageinfo},
    {"skeygen", cmdSkeygen},
    {"spubkeyhash", cmdSpubkeyhash},
    {"ssign", cmdSsign},
    {"ssignall", cmdSsignall},
    {"ssigndebug", cmdSsigndebug},
    {"ssigndevel", cmdSsigndevel},
    {"stacklist", cmdStacklist},
    {"uimageinfo", cmdUimageinfo},
    {"writenv", cmdWritenv},
};

int cmdCmdlist(const QStringList&)
{
    Logger log(new LoggerImpConsole, LogInfo);
    QStringList words = SubcommandTable.keys();
    words.sort(Qt::CaseSensitive);
    log.info(words.join(' '));
    return 0;
}
