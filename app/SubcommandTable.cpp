#include "SubcommandTable.h"

#include "AppCommands.h"
#include "KeyCommands.h"
#include "SignCommands.h"
#include "SimageCommands.h"
#include "Logger.h"
#include "PacCommands.h"

// Every command that exists, word to handler. Filled here, in one list, so
// that no static library drops a command nobody references.
const QMap<QString, SubcommandHandler> SubcommandTable = {
    {"cmdlist", cmdCmdlist},
    {"lcrc", cmdLcrc},
    {"mknullsimage", cmdMknullsimage},
    {"mksimage", cmdMksimage},
    {"pacdump", cmdPacdump},
    {"pacinfo", cmdPacinfo},
    {"pacmerge", cmdPacmerge},
    {"pacstrip", cmdPacstrip},
    {"pacsubst", cmdPacsubst},
    {"sclearsign", cmdSclearsign},
    {"simageinfo", cmdSimageinfo},
    {"skeygen", cmdSkeygen},
    {"spubkeyhash", cmdSpubkeyhash},
    {"ssign", cmdSsign},
    {"ssignall", cmdSsignall},
    {"ssigndebug", cmdSsigndebug},
    {"ssigndevel", cmdSsigndevel},
};

int cmdCmdlist(const QStringList&)
{
    Logger log(new LoggerImpConsole, LogInfo);
    QStringList words = SubcommandTable.keys();
    words.sort(Qt::CaseSensitive);
    log.info(words.join(' '));
    return 0;
}
