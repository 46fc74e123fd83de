#include "SubcommandTable.h"

#include "AppCommands.h"
#include "Logger.h"
#include "LzmarCommands.h"

// Every command that exists, word to handler. Filled here, in one list, so
// that no static library drops a command nobody references.
const QMap<QString, SubcommandHandler> SubcommandTable = {
    {"cmdlist", cmdCmdlist},
    {"lcrc", cmdLcrc},
    {"lzmard2", cmdLzmard2},
    {"lzmard3", cmdLzmard3},
    {"lzmare2", cmdLzmare2},
    {"lzmare3", cmdLzmare3},
};

int cmdCmdlist(const QStringList&)
{
    Logger log(new LoggerImpConsole, LogInfo);
    QStringList words = SubcommandTable.keys();
    words.sort(Qt::CaseSensitive);
    log.info(words.join(' '));
    return 0;
}
