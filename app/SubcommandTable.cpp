#include "SubcommandTable.h"

#include "AppCommands.h"
#include "BsdumpCommands.h"
#include "CrashFile.h"
#include "ElfConvertCommands.h"
#include "ExpGenCommand.h"
#include "GdbServerCommand.h"
#include "LodCommands.h"
#include "KeyCommands.h"
#include "SignCommands.h"
#include "SimageCommands.h"
#include "Logger.h"
#include "MemoryCommands.h"
#include "PacCommands.h"
#include "NvCommands.h"
#include "ProfileCommands.h"
#include "LzmarCommands.h"

// Every command that exists, word to handler. Filled here, in one list, so
// that no static library drops a command nobody references.
const QMap<QString, SubcommandHandler> SubcommandTable = {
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
    {"pacdump", cmdPacdump},
    {"pacinfo", cmdPacinfo},
    {"pacmerge", cmdPacmerge},
    {"pacstrip", cmdPacstrip},
    {"pacsubst", cmdPacsubst},
    {"profile", cmdProfile},
    {"sclearsign", cmdSclearsign},
    {"sectdump", cmdSectdump},
    {"simageinfo", cmdSimageinfo},
    {"skeygen", cmdSkeygen},
    {"spubkeyhash", cmdSpubkeyhash},
    {"ssign", cmdSsign},
    {"ssignall", cmdSsignall},
    {"ssigndebug", cmdSsigndebug},
    {"ssigndevel", cmdSsigndevel},
    {"lzmard2", cmdLzmard2},
    {"lzmard3", cmdLzmard3},
    {"lzmare2", cmdLzmare2},
    {"lzmare3", cmdLzmare3},
    {"nvlist", cmdNvlist},
    {"nvdelta", cmdNvdelta},
    {"nvextract", cmdNvextract},
    {"nvprjdump", cmdNvprjdump},
    {"nvprjdiff", cmdNvprjdiff},
    {"deltanvmig", cmdDeltanvmig},
    {"uimageinfo", cmdUimageinfo},
};

int cmdCmdlist(const QStringList&)
{
    Logger log(new LoggerImpConsole, LogInfo);
    QStringList words = SubcommandTable.keys();
    words.sort(Qt::CaseSensitive);
    log.info(words.join(' '));
    return 0;
}
