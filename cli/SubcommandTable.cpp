/*
 * Keeps every subcommand in one table sorted by word. Each row carries its handler, the help group
 * and position where it is printed, and its help line. Lookups binary-search the table by the
 * strcmp order of the words, the help text regroups the rows by group and position, and the fault
 * check reports any row that breaks what those two rely on. Rows in the Unlisted group can be
 * found and run but never appear in the help.
 */
#include "SubcommandTable.h"

#include "AppCommands.h"
#include "BsdumpCommands.h"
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

#include <QSet>

#include <algorithm>
#include <cstring>

// Every command that exists, one row each, sorted by word. Filled here, in
// one list, so that no static library drops a command nobody references.
const QVector<SubcommandEntry> SubcommandEntries = {
    {"appimginfo", cmdAppimginfo, {ElfTools, 8}, "list appimg information"},
    {"bin2lod", cmdBin2lod, {LocalTools, 4}, "convert .bin to .lod"},
    {"bin2prf", cmdBin2prf, {LocalTools, 8}, "convert raw profile to prf"},
    {"bscinfo", cmdBscinfo, {LocalTools, 10}, "parse bscore file and generate cmm script"},
    {"bsdump", cmdBsdump, {RemoteTools, 1}, "blue screen dump"},
    {"cmdlist", cmdCmdlist, {Unlisted, 0}, ""},
    {"cmmgen", cmdCmmgen, {LocalTools, 9}, "generate cmm script from dump bin files"},
    {"comdump", cmdComdump, {LocalTools, 7}, "dump uart raw data"},
    {"deltanvmig", cmdDeltanvmig, {NvTools, 3}, "delta nv migration"},
    {"elf2bin", cmdElf2bin, {ElfTools, 2}, "create bin from elf"},
    {"elf2lod", cmdElf2lod, {ElfTools, 1}, "create lod from elf"},
    {"elf2romhex", cmdElf2romhex, {ElfTools, 3}, "create romhex from elf"},
    {"expgen", cmdExpgen, {CoreExport, 1}, "generate export and stub"},
    {"fbdevdump1", cmdFbdevdump1, {SffsTools, 1}, "dump raw flash bin (version 1) to logical bin"},
    {"fbdevdump2", cmdFbdevdump2, {SffsTools, 2}, "dump raw flash bin (version 2) to logical bin"},
    {"fbdevgen", cmdFbdevgen, {SffsTools, 4}, "generate flash bin"},
    {"fileimgget", cmdFileimgget, {AppImage, 3}, "get parameter from file appimg"},
    {"fileimgset", cmdFileimgset, {AppImage, 4}, "set parameter to file appimg"},
    {"filesize", cmdFilesize, {RemoteFiles, 1}, "remote file size and crc"},
    {"flashimgget", cmdFlashimgget, {AppImage, 1}, "get parameter from flash appimg"},
    {"flashimgset", cmdFlashimgset, {AppImage, 2}, "set parameter to flash appimg"},
    {"fotacreate1", cmdFotacreate1, {Unlisted, 0}, ""},
    {"fotacreate2", cmdFotacreate2, {PacTools, 6}, "create fota pack, format version 2"},
    {"fotainfo", cmdFotainfo, {PacTools, 7}, "show fota pack information"},
    {"gdbserver", cmdGdbserver, {Unlisted, 0}, ""},
    {"getfile", cmdGetfile, {RemoteFiles, 2}, "get file from remote"},
    {"heapinfo", cmdHeapinfo, {RemoteTools, 8}, "heap usage info dump"},
    {"heapreport", cmdHeapreport, {RemoteTools, 6}, "heap analysis report"},
    {"hwcgen", cmdHwcgen, {LocalTools, 1}, "generate C header from hardware xml"},
    {"hwsvdgen", cmdHwsvdgen, {LocalTools, 2}, "generate SVD from hardware xml"},
    {"irqinfo", cmdIrqinfo, {RemoteTools, 9}, "IRQ info dump"},
    {"lcrc", cmdLcrc, {LocalTools, 3}, "local file crc"},
    {"listdir", cmdListdir, {RemoteFiles, 6}, "list remote directory"},
    {"listpart", cmdListpart, {RemoteFiles, 7}, "list remote partition"},
    {"lod2bin", cmdLod2bin, {LocalTools, 5}, "convert .lod to .bin"},
    {"lodmerge", cmdLodmerge, {LocalTools, 6}, "merge multiple lod files"},
    {"lzmard2", cmdLzmard2, {LzmarTools, 3}, "lzmar decompress, one output file"},
    {"lzmard3", cmdLzmard3, {LzmarTools, 4}, "lzmar decompress, multiple output files"},
    {"lzmare2", cmdLzmare2, {LzmarTools, 1}, "lzmar compress, one output file"},
    {"lzmare3", cmdLzmare3, {LzmarTools, 2}, "lzmar compress, multiple output files"},
    {"memdump", cmdMemdump, {RemoteTools, 2}, "memory dump"},
    {"memrecdump", cmdMemrecdump, {RemoteTools, 4}, "heap malloc/free record dump"},
    {"memwrite", cmdMemwrite, {RemoteTools, 3}, "memory write"},
    {"mkappimg", cmdMkappimg, {ElfTools, 7}, "create appimg file from elf"},
    {"mkdir", cmdMkdir, {RemoteFiles, 8}, "create remote directory"},
    {"mknullsimage", cmdMknullsimage, {ElfTools, 10}, "create header only simage file"},
    {"mkpath", cmdMkpath, {RemoteFiles, 10}, "create remote directory recursive"},
    {"mksimage", cmdMksimage, {ElfTools, 9}, "create simage file from elf"},
    {"mkuimage", cmdMkuimage, {ElfTools, 5}, "create uimage file from elf"},
    {"nvdelta", cmdNvdelta, {NvTools, 5}, "apply delta_nv.bin to nv.bin"},
    {"nvextract", cmdNvextract, {NvTools, 6}, "extract nv data from nv.bin"},
    {"nvlist", cmdNvlist, {NvTools, 4}, "list nv in nv.bin"},
    {"nvprjdiff", cmdNvprjdiff, {NvTools, 2}, "compare two nv prj files"},
    {"nvprjdump", cmdNvprjdump, {NvTools, 1}, "dump nv prj into various format"},
    {"pacdump", cmdPacdump, {PacTools, 2}, "extract .pac to directory"},
    {"pacinfo", cmdPacinfo, {PacTools, 1}, "show .pac information"},
    {"pacmerge", cmdPacmerge, {PacTools, 3}, "merge image from .pac to another"},
    {"pacstrip", cmdPacstrip, {PacTools, 5}, "strip image from .pac"},
    {"pacsubst", cmdPacsubst, {PacTools, 4}, "substitute image from .pac to another"},
    {"panic", cmdPanic, {RemoteSystem, 2}, "force panic"},
    {"ping", cmdPing, {RemoteSystem, 1}, "ping remote target"},
    {"pmdump", cmdPmdump, {RemoteTools, 5}, "power management information dump"},
    {"profile", cmdProfile, {RemoteTools, 7}, "profile dump"},
    {"profilesmode", cmdProfilesmode, {RemoteSystem, 6}, "set profile mode"},
    {"putfile", cmdPutfile, {RemoteFiles, 3}, "put file to remote"},
    {"readnv", cmdReadnv, {RemoteTools, 10}, "read nv"},
    {"reboot", cmdReboot, {RemoteSystem, 3}, "normal reboot"},
    {"rebootdnld", cmdRebootdnld, {RemoteSystem, 4}, "reboot to download mode"},
    {"rename", cmdRename, {RemoteFiles, 5}, "rename remote file or directory"},
    {"rmdir", cmdRmdir, {RemoteFiles, 9}, "delete remote directory"},
    {"rmfile", cmdRmfile, {RemoteFiles, 4}, "delete remote file"},
    {"rmpath", cmdRmpath, {RemoteFiles, 11}, "delete remote directory recursive"},
    {"sclearsign", cmdSclearsign, {SignTools, 7}, "clear cert or certs in simage"},
    {"sectdump", cmdSectdump, {ElfTools, 4}, "dump elf sections"},
    {"sffsdump", cmdSffsdump, {SffsTools, 3}, "extract logical bin or flash binto directory"},
    {"shutdown", cmdShutdown, {RemoteSystem, 5}, "shutdown device"},
    {"simageinfo", cmdSimageinfo, {ElfTools, 11}, "list simage information"},
    {"skeygen", cmdSkeygen, {SignTools, 1}, "create key pair for simage"},
    {"spubkeyhash", cmdSpubkeyhash, {SignTools, 2}, "calculate public key hash"},
    {"ssign", cmdSsign, {SignTools, 3}, "sign an image, create key cert"},
    {"ssignall", cmdSsignall, {SignTools, 6}, "sign an image, create key, debug and devel cert"},
    {"ssigndebug", cmdSsigndebug, {SignTools, 4}, "sign an image, create debug cert"},
    {"ssigndevel", cmdSsigndevel, {SignTools, 5}, "sign an image, create devel cert"},
    {"stacklist", cmdStacklist, {LocalTools, 11}, "list memory, and possible symbols"},
    {"uimageinfo", cmdUimageinfo, {ElfTools, 6}, "list uimage information"},
    {"writenv", cmdWritenv, {RemoteTools, 11}, "write nv"},
};

namespace {

// There is one heading per group, indexed by the group's value, so the order here must follow the
// group enumeration. subcommandHelp reads it only from RemoteTools up.
const char* const kGroupHeadings[SubcommandGroupCount] = {
    nullptr,
    "remote tools:",
    "remote system command:",
    "app image:",
    "remote file system tools:",
    "elf tools:",
    "simage sign tools:",
    "sffs tools:",
    "pac tools:",
    "nv tools:",
    "core export:",
    "lzmar tools:",
    "local tools:",
};

} // namespace

// Gives the row whose word equals `word` exactly, or nullptr. Case matters, and a prefix matches
// nothing.
const SubcommandEntry* findSubcommand(const QString& word)
{
    // toLatin1 turns a character it cannot encode into '?'. The round trip below refuses such a
    // word rather than search with an altered key.
    const QByteArray key = word.toLatin1();
    // A word that is not plain latin-1 matches nothing.
    if (QString::fromLatin1(key) != word)
        return nullptr;
    // This needs the table sorted by strcmp, which subcommandTableFaults checks. The search gives
    // the first row not less than the key: ping for both "ping" and "pin", or the end for a key
    // past "writenv".
    auto it = std::lower_bound(SubcommandEntries.cbegin(), SubcommandEntries.cend(), key,
                               [](const SubcommandEntry& e, const QByteArray& k) { return std::strcmp(e.word, k.constData()) < 0; });
    // The row found may only be the next word up. For example, "pin" lands on ping and is refused
    // here by the equality test.
    if (it == SubcommandEntries.cend() || key != it->word)
        return nullptr;
    return &*it;
}

// Groups print in the order of their values, and rows within a group in the order of place.line,
// not table order. A row whose group lies below RemoteTools, such as an Unlisted one, never
// appears.
QString subcommandHelp(const QVector<SubcommandEntry>& entries)
{
    QString text = "\nMeta tools with various remote link.\n";
    // A group with no rows still prints its heading, preceded by a blank line.
    for (int group = RemoteTools; group < SubcommandGroupCount; ++group) {
        QVector<const SubcommandEntry*> lines;
        for (const SubcommandEntry& e : entries) {
            if (e.place.group == group)
                lines << &e;
        }
        // std::sort is not stable, so two rows with the same line number come out in no fixed
        // order. subcommandTableFaults reports that case.
        std::sort(lines.begin(), lines.end(),
                  [](const SubcommandEntry* a, const SubcommandEntry* b) { return a->place.line < b->place.line; });
        text += "\n";
        text += kGroupHeadings[group];
        text += "\n";
        for (const SubcommandEntry* e : lines) {
            const QString word = QString::fromLatin1(e->word);
            // profilesmode is one column wider than the others.
            text += "  " + word.leftJustified(word == "profilesmode" ? 16 : 15, ' ') + e->help + "\n";
        }
    }
    return text;
}

// Returns one message per broken rule, or an empty list when there is none. Order, repeats, help
// text and help positions are all checked in one pass over `entries`.
QStringList subcommandTableFaults(const QVector<SubcommandEntry>& entries)
{
    QStringList faults;
    QSet<QString> words;
    QSet<QPair<int, int>> places;
    for (int i = 0; i < entries.size(); ++i) {
        const SubcommandEntry& e = entries[i];
        const QString word = QString::fromLatin1(e.word);
        // A repeated word is reported only as listed twice and is not also checked for order; a,
        // b, a gives "listed twice: a" for the third row. Order is compared with the previous row
        // only: b followed by a gives "out of order: a after b".
        if (words.contains(word))
            faults << QString("listed twice: %1").arg(word);
        else if (i > 0 && std::strcmp(entries[i - 1].word, e.word) > 0)
            faults << QString("out of order: %1 after %2").arg(word, entries[i - 1].word);
        words.insert(word);
        // Unlisted rows need no help text and may share a position, so they leave before those
        // checks. They still count for order and repeats.
        if (e.place.group == Unlisted)
            continue;
        // A null help string and an empty one both count as missing.
        if (!e.help || !*e.help)
            faults << QString("no help line: %1").arg(word);
        // A position is the pair of group and line. Two listed rows at the same pair would print
        // in no fixed order.
        const QPair<int, int> place(e.place.group, e.place.line);
        if (places.contains(place))
            faults << QString("help line taken twice: %1").arg(word);
        places.insert(place);
    }
    return faults;
}

// Logs every word on one line, separated by spaces, in table order and so sorted. The arguments
// are ignored, and the result is always 0.
int cmdCmdlist(const QStringList&)
{
    Logger log(new LoggerImpConsole, LogInfo);
    QStringList words;
    for (const SubcommandEntry& e : SubcommandEntries)
        words << QString::fromLatin1(e.word);
    log.info(words.join(' '));
    return 0;
}
