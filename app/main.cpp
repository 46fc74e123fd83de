/*
 * Starts the program: the application is named after its own executable, QCommandLineParser
 * handles --help, --version and the first positional word, and the top-level help text is built
 * from the kHelpGroups table. The word is looked up in SubcommandTable, and the matching handler
 * receives the full, unparsed argument list and returns the exit code. Everything after the word
 * reaches the handler untouched, so each subcommand parses its own options. An absent or unknown
 * word prints the help and exits instead.
 */
#include "Command.h"
#include "SubcommandTable.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

namespace {

struct HelpLine {
    const char* word;
    const char* text;
};
// A heading and the rows printed under it, in the order written here.
struct HelpGroup {
    const char* heading;
    std::initializer_list<HelpLine> lines;
};

// The order of groups and rows here is the order the help prints them. The table only feeds the
// help text: dispatch goes through SubcommandTable and never reads it.
const HelpGroup kHelpGroups[] = {
    {"remote tools:",
     {{"bsdump", "blue screen dump"}, {"memdump", "memory dump"}, {"memwrite", "memory write"},
      {"memrecdump", "heap malloc/free record dump"}, {"pmdump", "power management information dump"},
      {"heapreport", "heap analysis report"}, {"profile", "profile dump"}, {"heapinfo", "heap usage info dump"},
      {"irqinfo", "IRQ info dump"}, {"readnv", "read nv"}, {"writenv", "write nv"}}},
    {"remote system command:",
     {{"ping", "ping remote target"}, {"panic", "force panic"}, {"reboot", "normal reboot"},
      {"rebootdnld", "reboot to download mode"}, {"shutdown", "shutdown device"},
      {"profilesmode", "set profile mode"}}},
    {"app image:",
     {{"flashimgget", "get parameter from flash appimg"}, {"flashimgset", "set parameter to flash appimg"},
      {"fileimgget", "get parameter from file appimg"}, {"fileimgset", "set parameter to file appimg"}}},
    {"remote file system tools:",
     {{"filesize", "remote file size and crc"}, {"getfile", "get file from remote"},
      {"putfile", "put file to remote"}, {"rmfile", "delete remote file"},
      {"rename", "rename remote file or directory"}, {"listdir", "list remote directory"},
      {"listpart", "list remote partition"}, {"mkdir", "create remote directory"},
      {"rmdir", "delete remote directory"}, {"mkpath", "create remote directory recursive"},
      {"rmpath", "delete remote directory recursive"}}},
    {"elf tools:",
     {{"elf2lod", "create lod from elf"}, {"elf2bin", "create bin from elf"},
      {"elf2romhex", "create romhex from elf"}, {"sectdump", "dump elf sections"},
      {"mkuimage", "create uimage file from elf"}, {"uimageinfo", "list uimage information"},
      {"mkappimg", "create appimg file from elf"}, {"appimginfo", "list appimg information"},
      {"mksimage", "create simage file from elf"}, {"mknullsimage", "create header only simage file"},
      {"simageinfo", "list simage information"}}},
    {"simage sign tools:",
     {{"skeygen", "create key pair for simage"}, {"spubkeyhash", "calculate public key hash"},
      {"ssign", "sign an image, create key cert"}, {"ssigndebug", "sign an image, create debug cert"},
      {"ssigndevel", "sign an image, create devel cert"},
      {"ssignall", "sign an image, create key, debug and devel cert"},
      {"sclearsign", "clear cert or certs in simage"}}},
    {"sffs tools:",
     {{"fbdevdump1", "dump raw flash bin (version 1) to logical bin"},
      {"fbdevdump2", "dump raw flash bin (version 2) to logical bin"},
      {"sffsdump", "extract logical bin or flash binto directory"}, {"fbdevgen", "generate flash bin"}}},
    {"pac tools:",
     {{"pacinfo", "show .pac information"}, {"pacdump", "extract .pac to directory"},
      {"pacmerge", "merge image from .pac to another"}, {"pacsubst", "substitute image from .pac to another"},
      {"pacstrip", "strip image from .pac"}, {"fotacreate2", "create fota pack, format version 2"},
      {"fotainfo", "show fota pack information"}}},
    {"nv tools:",
     {{"nvprjdump", "dump nv prj into various format"}, {"nvprjdiff", "compare two nv prj files"},
      {"deltanvmig", "delta nv migration"}, {"nvlist", "list nv in nv.bin"},
      {"nvdelta", "apply delta_nv.bin to nv.bin"}, {"nvextract", "extract nv data from nv.bin"}}},
    {"core export:", {{"expgen", "generate export and stub"}}},
    {"lzmar tools:",
     {{"lzmare2", "lzmar compress, one output file"}, {"lzmare3", "lzmar compress, multiple output files"},
      {"lzmard2", "lzmar decompress, one output file"}, {"lzmard3", "lzmar decompress, multiple output files"}}},
    {"local tools:",
     {{"hwcgen", "generate C header from hardware xml"}, {"hwsvdgen", "generate SVD from hardware xml"},
      {"lcrc", "local file crc"}, {"bin2lod", "convert .bin to .lod"}, {"lod2bin", "convert .lod to .bin"},
      {"lodmerge", "merge multiple lod files"}, {"comdump", "dump uart raw data"},
      {"bin2prf", "convert raw profile to prf"}, {"cmmgen", "generate cmm script from dump bin files"},
      {"bscinfo", "parse bscore file and generate cmm script"},
      {"stacklist", "list memory, and possible symbols"}}},
};

// The row format is two spaces, then the word padded to a fixed column, then the text. For
// example, ping becomes two spaces, ping and eleven spaces, then "ping remote target".
QString topLevelDescription()
{
    QString text = "\nMeta tools with various remote link.\n";
    for (const HelpGroup& group : kHelpGroups) {
        text += "\n";
        text += group.heading;
        text += "\n";
        for (const HelpLine& line : group.lines) {
            // leftJustified pads but never truncates, so a word longer than its column would push
            // its text right rather than being cut.
            QString word = QString::fromLatin1(line.word);
            // profilesmode is one column wider than the others.
            text += "  " + word.leftJustified(word == "profilesmode" ? 16 : 15, ' ') + line.text + "\n";
        }
    }
    return text;
}

} // namespace

int main(int argc, char* argv[])
{
    makeStdoutLineBuffered();
    // The application object has to exist before arguments() and the name setters are used.
    // arguments() holds the full argv, with the program path first.
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // Help and version output show the executable's name without its last suffix;
    // /usr/bin/korvex.exe gives korvex.
    QCoreApplication::setApplicationName(QFileInfo(args.value(0)).completeBaseName());
    QCoreApplication::setApplicationVersion(buildVersion());

    QCommandLineParser parser;
    // Once the first positional word is seen, everything after it, options included, is kept as a
    // positional. Without this, a subcommand's own options, such as its --help, would be taken or
    // refused here.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.setApplicationDescription(topLevelDescription());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument("subcommand", QString());
    // process() handles --help and --version itself and exits. It also exits with an error on an
    // unknown option that comes before the subcommand word.
    parser.process(args);

    const QStringList positionals = parser.positionalArguments();
    // showHelp prints the help and ends the process with code -1, so it never returns here.
    if (positionals.isEmpty())
        parser.showHelp(-1);
    auto it = SubcommandTable.constFind(positionals.first());
    if (it == SubcommandTable.constEnd())
        parser.showHelp(-1);
    // The handler gets args, not the positionals, so the program path and the subcommand word are
    // still in it. Its return value becomes the exit code.
    return it.value()(args);
}
