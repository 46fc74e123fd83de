#include "LzmarCommands.h"

#include "Command.h"
#include "FileIo.h"
#include "Format.h"
#include "LzmarCodec.h"
#include "NumberedFiles.h"

#include <QFileInfo>

#include <cerrno>

namespace {

QCommandLineOption blockSizeOption()
{
    return QCommandLineOption("block-size",
                              "block size in bytes, a multiple of 1024 from 1024 to 65536, default 65536",
                              "blocksize", QString::number(kLzmarDefaultBlockSize));
}

// The block size of the command line, read with base 0, refused with the
// sizes that are allowed.
bool readBlockSize(const Command& cmd, const QCommandLineOption& option, int& blockSize)
{
    quint64 value = 0;
    if (readWholeNumber(cmd.value(option), Notation::C, 0, 0xFFFFFFFF, &value) != NumberRead::Good ||
        !lzmarValidBlockSize(quint32(value))) {
        cmd.logger().error("invalid --block-size %s, a multiple of 1024 from 1024 to 65536 expected",
                           cmd.value(option).toUtf8().constData());
        return false;
    }
    blockSize = int(value);
    return true;
}

// The pieces of lzmare3 and lzmard3: "%s.%03d".
NumberedFiles pieceFiles(const QString& base)
{
    return NumberedFiles(base, 3);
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

// The line before "lzmar decompress failed": the file and what is wrong
// with its stream.
void logStreamProblem(const Logger& log, const QString& path, const QByteArray& stream, const QByteArray& problem)
{
    if (stream.isEmpty())
        log.error("%s is empty: an lzmar stream expected", utf8(path).constData());
    else if (!problem.isEmpty())
        log.error("%s: %s", utf8(path).constData(), problem.constData());
}

} // namespace

int cmdLzmare2(const QStringList& args)
{
    Command cmd(args, "lzmare2", "lzmar compress, one output file.\n");
    QCommandLineOption blockSize = blockSizeOption();
    cmd.addOption(blockSize);
    cmd.addPositional("input", "input raw file");
    cmd.addPositional("output", "output compressed file");
    cmd.parse();
    const Logger& log = cmd.logger();

    int block = 0;
    if (!readBlockSize(cmd, blockSize, block))
        return -1;
    QByteArray raw;
    if (!readInputFile(log, cmd.positional(0), raw))
        return -1;
    // The format holds no empty stream: said before the coder's failure.
    if (raw.isEmpty())
        log.error("%s is empty: nothing to compress", utf8(cmd.positional(0)).constData());
    const QByteArray stream = lzmarCompress(raw, block);
    return writeResult(log, stream, "lzmar compress failed", cmd.positional(1));
}

int cmdLzmare3(const QStringList& args)
{
    Command cmd(args, "lzmare3", "lzmar compress, multiple output files.\n");
    QCommandLineOption blockSize = blockSizeOption();
    cmd.addOption(blockSize);
    cmd.addPositional("filesize", "raw data size for each output file, a multiple of the block size");
    cmd.addPositional("input", "input raw file");
    cmd.addPositional("output", "base name of the output files <output>.000, <output>.001, ...");
    cmd.parse();
    const Logger& log = cmd.logger();

    int block = 0;
    if (!readBlockSize(cmd, blockSize, block))
        return -1;
    quint32 pieceSize = 0;
    if (!readNumberText(log, "filesize", cmd.positional(0), pieceSize))
        return -1;
    if (pieceSize < quint32(block) || pieceSize % quint32(block) != 0 || pieceSize > 0x7FFFFFFFu) {
        log.error("invalid filesize %s, a multiple of the block size %d up to 0x7fffffff expected",
                  utf8(cmd.positional(0)).constData(), block);
        log.error("invalid file block size and block size");
        return -1;
    }
    QByteArray raw;
    if (!readInputFile(log, cmd.positional(1), raw))
        return -1;
    if (raw.isEmpty())
        log.error("%s is empty: nothing to compress", utf8(cmd.positional(1)).constData());
    QList<QByteArray> pieces = lzmarCompressPieces(raw, int(pieceSize), int(block));
    if (pieces.isEmpty()) {
        log.error("lzmar compress failed");
        return -1;
    }
    // The pieces go in place together: lzmard3 must never join pieces of
    // two runs, nor a longer earlier run's last pieces to these.
    const NumberedFiles files = pieceFiles(cmd.positional(2));
    OutputFileSet outputs(log);
    if (!files.prepare(log, outputs, pieces.size()))
        return -1;
    for (int n = 0; n < pieces.size(); ++n) {
        if (!outputs.add(files.name(n), pieces[n], OutputFileSet::Kind::Picked))
            return -1;
    }
    return outputs.commit() ? 0 : -1;
}

int cmdLzmard2(const QStringList& args)
{
    Command cmd(args, "lzmard2", "lzmar decompress, one output file.\n");
    cmd.addPositional("input", "input compressed file");
    cmd.addPositional("output", "output raw file");
    cmd.parse();
    const Logger& log = cmd.logger();

    QByteArray stream;
    if (!readInputFile(log, cmd.positional(0), stream))
        return -1;
    const QString output = cmd.positional(1);
    const QFileInfo info(output);
    if (info.exists() && !info.isFile()) {
        QByteArray problem;
        const QByteArray raw = lzmarDecompress(stream, &problem);
        if (raw.isEmpty())
            logStreamProblem(log, cmd.positional(0), stream, problem);
        return writeResult(log, raw, "lzmar decompress failed", output);
    }

    // A regular file takes each block as it is decoded, through the
    // temporary file that a failure throws away; the raw bytes are never
    // held whole. A stream fault is told before an output that cannot be
    // opened, as when the whole result came first.
    OutputFile out(output);
    const bool opened = out.open();
    QByteArray problem;
    const bool decoded = lzmarDecompressTo(stream, [&](const char* data, int size) {
        if (opened)
            out.write(data, size);
        return true;
    }, &problem);
    if (!decoded) {
        logStreamProblem(log, cmd.positional(0), stream, problem);
        log.error("lzmar decompress failed");
        return -1;
    }
    if (!opened) {
        log.error("failed to open %s for write%s", output.toUtf8().constData(), errorCause(out.error()).constData());
        return -1;
    }
    if (!out.commit()) {
        log.error("failed to write %s%s", output.toUtf8().constData(), errorCause(out.error()).constData());
        return -1;
    }
    return 0;
}

int cmdLzmard3(const QStringList& args)
{
    Command cmd(args, "lzmard3", "lzmar decompress, multiple output files.\n");
    cmd.addPositional("input", "base name of the input files <input>.000, <input>.001, ..., without gaps");
    cmd.addPositional("output", "output raw file");
    cmd.parse();
    const Logger& log = cmd.logger();

    const QString input = cmd.positional(0);
    const NumberedFiles files = pieceFiles(input);
    QList<QByteArray> pieces;
    int firstError = 0;
    for (int n = 0;; ++n) {
        QByteArray piece;
        // The first name that does not open ends the list; a piece that
        // opens but can't be read whole fails the command.
        const QString name = files.name(n);
        const ReadStatus read = readWholeFile(name, piece);
        if (read == ReadResult::OpenFailed) {
            if (n == 0)
                firstError = errno;
            break;
        }
        if (!read) {
            logReadFailure(log, name, read);
            return -1;
        }
        pieces.append(piece);
    }
    if (pieces.isEmpty()) {
        // The name opened is the first piece's, not the one given.
        log.error("failed to open %s for read%s", files.name(0).toUtf8().constData(),
                  errorCause(firstError).constData());
        log.error("failed to open %s for read", input.toUtf8().constData());
        return -1;
    }
    // A piece missing in the middle would give a silently shortened output.
    const QString missing = files.name(pieces.size());
    const QString later = files.firstAbove(pieces.size());
    if (!later.isEmpty()) {
        log.error("missing piece %s, but %s exists", missing.toUtf8().constData(), later.toUtf8().constData());
        return -1;
    }
    int failed = 0;
    QByteArray problem;
    const QByteArray raw = lzmarDecompressPieces(pieces, &failed, &problem);
    if (raw.isEmpty())
        logStreamProblem(log, files.name(failed), pieces.value(failed), problem);
    return writeResult(log, raw, "lzmar decompress failed", cmd.positional(1));
}
