#include "SubcommandTable.h"

#include "AppCommands.h"
#include "Logger.h"
#include "MemoryCommands.h"
#include "PacCommands.h"

// Every command that exists, word to handler. Filled here, in one list, so
// that no static library drops a command nobody references.
const QMap<QString, SubcommandHandler> SubcommandTable = {
    {"cmdlist", cmdCmdlist},
    {"lcrc", cmdLcrc},
    {"memdump", cmdMemdump},
    {"memwrite", cmdMemwrite},
    {"pacdump", cmdPacdump},
    {"pacinfo", cmdPacinfo},
    {"pacmerge", cmdPacmerge},
    {"pacstrip", cmdPacstrip},
    {"pacsubst", cmdPacsubst},
};

int cmdCmdlist(const QStringList&)
{
    Logger log(new LoggerImpConsole, LogInfo);
    QStringList words = SubcommandTable.keys();
    words.sort(Qt::CaseSensitive);
    log.info(words.join(' '));
    return 0;
}
