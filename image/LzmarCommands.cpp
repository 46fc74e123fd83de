#include "LzmarCommands.h"

#include "Command.h"
#include "FileIo.h"
#include "Format.h"
#include "LzmarCodec.h"

namespace {

QCommandLineOption blockSizeOption()
{
    return QCommandLineOption("block-size", "block size", "blocksize", QString::number(kLzmarDefaultBlockSize));
}

QString pieceName(const QString& base, int n)
{
    return base + formatString(".%03d", n);
}

// The end of every lzmar command with one output: an empty result is the
// codec's failure, anything else is written whole.
int writeResult(const Logger& log, const QByteArray& result, const char* failure, const QString& path)
{
    if (result.isEmpty()) {
        log.error("%s", failure);
        return -1;
    }
    return writeWholeFile(log, path, result) ? 0 : -1;
}

} // namespace

int cmdLzmare2(const QStringList& args)
{
    Command cmd(args, "lzmare2", "lzmar compress, one output file.\n");
    QCommandLineOption blockSize = blockSizeOption();
    cmd.addOption(blockSize);
    cmd.addPositional("input", "input raw file");
    cmd.addPositional("output", "output compressed file");
    cmd.parse(3);
    const Logger& log = cmd.logger();

    QByteArray raw;
    if (!readInputFile(log, cmd.positional(0), raw))
        return -1;
    // Block sizes outside 1,024..65,536 in steps of 1,024 give the empty stream.
    const QByteArray stream = lzmarCompress(raw, int(qMin<quint32>(cmd.number(blockSize), 0x7FFFFFFF)));
    return writeResult(log, stream, "lzmar compress failed", cmd.positional(1));
}

int cmdLzmare3(const QStringList& args)
{
    Command cmd(args, "lzmare3", "lzmar compress, multiple output files.\n");
    QCommandLineOption blockSize = blockSizeOption();
    cmd.addOption(blockSize);
    cmd.addPositional("filesize", "raw data size for each output file");
    cmd.addPositional("input", "input raw file");
    cmd.addPositional("output", "output compressed file");
    cmd.parse(4);
    const Logger& log = cmd.logger();

    const quint32 pieceSize = parseNumber(cmd.positional(0));
    const quint32 block = cmd.number(blockSize);
    if (block == 0 || pieceSize < block || pieceSize % block != 0 || pieceSize > 0x7FFFFFFFu) {
        log.error("invalid file block size and block size");
        return -1;
    }
    QByteArray raw;
    if (!readInputFile(log, cmd.positional(1), raw))
        return -1;
    QList<QByteArray> pieces = lzmarCompressPieces(raw, int(pieceSize), int(block));
    if (pieces.isEmpty()) {
        log.error("lzmar compress failed");
        return -1;
    }
    for (int n = 0; n < pieces.size(); ++n) {
        if (!writeWholeFile(log, pieceName(cmd.positional(2), n), pieces[n]))
            return -1;
    }
    return 0;
}

int cmdLzmard2(const QStringList& args)
{
    Command cmd(args, "lzmard2", "lzmar decompress, one output file.\n");
    cmd.addPositional("input", "input compressed file");
    cmd.addPositional("output", "output raw file");
    cmd.parse(3);
    const Logger& log = cmd.logger();

    QByteArray stream;
    if (!readInputFile(log, cmd.positional(0), stream))
        return -1;
    return writeResult(log, lzmarDecompress(stream), "lzmar decompress failed", cmd.positional(1));
}

int cmdLzmard3(const QStringList& args)
{
    Command cmd(args, "lzmard3", "lzmar decompress, multiple output files.\n");
    cmd.addPositional("input", "input compressed file");
    cmd.addPositional("output", "output raw file");
    cmd.parse(3);
    const Logger& log = cmd.logger();

    const QString input = cmd.positional(0);
    QList<QByteArray> pieces;
    for (int n = 0;; ++n) {
        QByteArray piece;
        // The first name that does not open ends the list.
        if (readWholeFile(pieceName(input, n), piece) != ReadResult::Ok)
            break;
        pieces.append(piece);
    }
    if (pieces.isEmpty()) {
        log.error("failed to open %s for read", input.toUtf8().constData());
        return -1;
    }
    return writeResult(log, lzmarDecompressPieces(pieces), "lzmar decompress failed", cmd.positional(1));
}
