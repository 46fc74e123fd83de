#include "MemoryImage.h"

#include "FileIo.h"
#include "Format.h"
#include "LargeBuffer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why a script does not open, in the system's words: the path is looked at
// again, as the reader keeps no error of its own.
QString openFailureReason(const QString& path)
{
    if (QFileInfo(path).isDir())
        return QStringLiteral("it is a folder");
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be read");
    return file.errorString();
}

// A DATA.LOAD.BINARY or DATA.LOAD.ELF line of a script; other lines and
// loads short of their fields are passed over.
struct ScriptLoad
{
    bool binary = false;
    QString name;
    QString path;  // the file, found from the script's folder
    quint32 address = 0;
    QByteArray problem;  // an address that is no 32-bit number, by script and line
    int line = 0;
};

// A file name with a NUL would be cut there where the system reads it,
// naming another file: refused as a mistyped address is.
QByteArray nameError(const QString& script, int lineNumber, const QString& name)
{
    if (!name.contains(QChar(0)))
        return QByteArray();
    return filePlace(script, lineNumber) + ": invalid file name " + shownField(name);
}

// The next load of the script at `script`, read from `file`, whose lines
// are counted in `lineNumber`; false at its end.
bool nextLoad(QBuffer& file, const QString& script, const QString& dir, int& lineNumber, ScriptLoad& load)
{
    while (!file.atEnd()) {
        QByteArray raw = file.readLine();
        ++lineNumber;
        // Scripts written on Windows end their lines with CR LF.
        while (raw.endsWith('\n') || raw.endsWith('\r'))
            raw.chop(1);
        // Every byte: a NUL ends no field.
        const QString line = fieldText(raw);
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (line.startsWith("DATA.LOAD.BINARY", Qt::CaseInsensitive) && fields.size() >= 3) {
            // A mistyped address would load the file somewhere else.
            quint64 address = 0;
            QByteArray problem = nameError(script, lineNumber, fields.at(1));
            if (problem.isEmpty())
                problem = numberFieldError(filePlace(script, lineNumber), "address", fields.at(2), address);
            load = ScriptLoad{true, fields.at(1), QString("%1/%2").arg(dir, fields.at(1)), quint32(address), problem,
                              lineNumber};
            return true;
        }
        if (line.startsWith("DATA.LOAD.ELF", Qt::CaseInsensitive) && fields.size() >= 2) {
            const QString elf = fields.at(1);
            load = ScriptLoad{false, elf, QFileInfo(elf).isRelative() ? QDir(dir).filePath(elf) : elf, 0,
                              nameError(script, lineNumber, elf), lineNumber};
            return true;
        }
    }
    return false;
}

// pread() to `n` bytes or the file's end, again after a signal; the bytes
// read.
qint64 readAt(int fd, char* to, qint64 n, qint64 offset)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, to + done, size_t(n - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

}  // namespace

MemoryImage::MemoryImage(const Logger& logger, bool mips) : logger(logger), mips_(mips) {}

bool MemoryImage::loadCmm(const QString& path)
{
    QBuffer file;
    const ReadStatus script = openTextInput(path, file);
    if (!script) {
        if (script == ReadResult::OpenFailed)
            logger.error("failed to open %s for read: %s", path.toUtf8().constData(),
                         openFailureReason(path).toUtf8().constData());
        else
            logReadFailure(logger, path, script);
        return false;
    }
    // Two passes over the script: the files its loads name are inputs,
    // noted before any of them is read and before anything is said.
    // The script's folder as the kernel reaches it (never cleaned as text).
    const QString dir = resolvedPath(QFileInfo(path).path());
    ScriptLoad load;
    int lineNumber = 0;
    while (nextLoad(file, path, dir, lineNumber, load))
        noteInputPaths({load.path});
    file.seek(0);
    lineNumber = 0;
    while (nextLoad(file, path, dir, lineNumber, load)) {
        // A load whose address is no number (a TRACE32 macro such as
        // &base, or a missing address before /NOCLEAR) would put its file
        // somewhere else: that one is left out, as a file that does not
        // open is, and said; the rest of the crash still loads.
        if (!load.problem.isEmpty()) {
            logger.warning("%s; %s not loaded", load.problem.constData(), shownField(load.name).constData());
            continue;
        }
        if (!load.binary) {
            loadElf(load.path, filePlace(path, load.line), load.name);
            continue;
        }
        const QByteArray name = load.name.toUtf8();
        // A file that does not open, or is no regular file (a FIFO would
        // hold the run, a device never ends), leaves its region out, said
        // with its cause (a missing file, no permission, no descriptor
        // left, what it is): the rest of the crash still loads.
        struct stat st;
        const int fd = openLoadFile(load.path, filePlace(path, load.line), load.name, &st);
        if (fd < 0)
            continue;
        quint64 size = 0;
        if (addFileRegion(mask(load.address), load.path, st, &size)) {
            ::close(fd);
            logger.debug("[%s] address/0x%08x size/0x%x", name.constData(), load.address, uint(size));
            continue;
        }
        // One that is too large or fails after the open is told as a
        // read's failure.
        QByteArray content;
        const ReadStatus read = readOpenInput(fd, st, content);
        ::close(fd);
        if (!read) {
            logReadFailure(logger, load.path, read);
            continue;
        }
        logger.debug("[%s] address/0x%08x size/0x%x", name.constData(), load.address, uint(content.size()));
        write(load.address, content);
    }
    // Not a failure (a script may hold only what TRACE32 itself runs), but
    // every read of this image gives the fill byte: told, never silent.
    if (regions_.empty() && fileRegions_.empty())
        logger.warning("%s loads no memory: every read gives 0x%02x", path.toUtf8().constData(), kFill);
    return true;
}

int MemoryImage::openLoadFile(const QString& path, const QByteArray& place, const QString& shown,
                              struct stat* st) const
{
    const int fd = openRegularInput(path, st);
    if (fd == kNotRegularInput) {
        logger.warning("%s: %s is %s, not a regular file; %s not loaded", place.constData(),
                       path.toUtf8().constData(), fileKind(st->st_mode).constData(), shownField(shown).constData());
    } else if (fd < 0) {
        logger.warning("%s: failed to open %s for read%s; %s not loaded", place.constData(),
                       path.toUtf8().constData(), errorCause(errno).constData(), shownField(shown).constData());
    }
    return fd;
}

bool MemoryImage::loadElf(const QString& path)
{
    ElfUtils elf(logger);
    if (!elf.load(path))
        return false;
    addRegions(elf.sectionContents());
    return true;
}

bool MemoryImage::loadElf(const QString& path, const QByteArray& place, const QString& shown)
{
    ElfUtils elf(logger);
    // Named inside the script: looked at before it is read, as a binary
    // load is (a device would be read to the stream bound first).
    struct stat st;
    const int fd = openLoadFile(path, place, shown, &st);
    if (fd < 0)
        return false;
    QByteArray bytes;
    const ReadStatus read = readOpenInput(fd, st, bytes);
    ::close(fd);
    if (!read) {
        logReadFailure(logger, path, read);
        return false;
    }
    if (!elf.load(path, bytes))
        return false;
    addRegions(elf.sectionContents());
    return true;
}

void MemoryImage::addRegions(const QList<ElfSectionData>& sections)
{
    for (const ElfSectionData& s : sections)
        write(s.address, s.data);
}

bool MemoryImage::addFileRegion(quint64 start, const QString& path, const struct stat& st, quint64* size)
{
    if (st.st_size <= 0 || st.st_size > kMaxInputFileSize)
        return false;
    const quint64 end = start + quint64(st.st_size);
    // Apart from everything held: not overlapping, not touching.
    auto apart = [&](const auto& map, auto sizeOf) {
        auto it = map.upper_bound(end);
        if (it == map.begin())
            return true;
        --it;
        return it->first + sizeOf(it->second) < start;
    };
    if (!apart(regions_, [](const QByteArray& b) { return quint64(b.size()); }) ||
        !apart(fileRegions_, [](const FileRegion& f) { return f.size; }))
        return false;
    // Known by what it is, opened (and noted as an input read) already;
    // reads open it again.
    fileRegions_.emplace(start, FileRegion{path, quint64(st.st_size), quint64(st.st_dev), quint64(st.st_ino)});
    *size = quint64(st.st_size);
    return true;
}

int MemoryImage::openFileRegion(quint64 start) const
{
    const FileRegion& region = fileRegions_.at(start);
    const QByteArray name = QFile::encodeName(region.path);
    // Looked at through a descriptor that opens nothing: a FIFO or a
    // device put under the name is never opened, so nothing waits.
    const int look = ::open(name.constData(), O_PATH | O_CLOEXEC);
    const int err = look < 0 ? errno : 0;
    struct stat st;
    if (look >= 0 && (fstat(look, &st) != 0 || quint64(st.st_dev) != region.device ||
                      quint64(st.st_ino) != region.inode)) {
        // Another file under the name now: never taken for the crash's.
        ::close(look);
        logger.warning("%s is no longer the file the script loaded at 0x%08llx: its region reads as 0x%02x",
                       name.constData(), static_cast<unsigned long long>(start), kFill);
        fileRegions_.erase(start);
        return -1;
    }
    int fd = -1;
    if (look >= 0) {
        fd = openLooked(look, name, st);
        const int openErr = errno;
        ::close(look);
        errno = openErr;
    }
    if (fd < 0) {
        logger.warning("failed to open %s for read%s: its region at 0x%08llx reads as 0x%02x", name.constData(),
                       errorCause(look < 0 ? err : errno).constData(), static_cast<unsigned long long>(start),
                       kFill);
        fileRegions_.erase(start);
        return -1;
    }
    // Cut short since the script was read: said, and what is left is the
    // region from now on.
    if (quint64(st.st_size) < region.size)
        cutFileRegion(start, quint64(st.st_size));
    if (!fileRegions_.count(start)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void MemoryImage::cutFileRegion(quint64 start, quint64 got) const
{
    auto it = fileRegions_.find(start);
    if (it == fileRegions_.end() || got >= it->second.size)
        return;
    logger.warning("%s is shorter than when the script loaded it at 0x%08llx (%llu of %llu bytes): its region "
                   "past 0x%08llx reads as 0x%02x",
                   QFile::encodeName(it->second.path).constData(), static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(got), static_cast<unsigned long long>(it->second.size),
                   static_cast<unsigned long long>(start + got), kFill);
    if (got == 0)
        fileRegions_.erase(it);
    else
        it->second.size = got;
}

void MemoryImage::loadFileRegions(quint64 a, quint64 e) const
{
    auto it = fileRegions_.upper_bound(e);
    while (it != fileRegions_.begin()) {
        --it;
        if (it->first + it->second.size < a)
            break;
        // Touching counts: a write next to it joins it.
        const quint64 start = it->first;
        const int fd = openFileRegion(start);
        if (fd < 0) {
            it = fileRegions_.upper_bound(start);
            continue;
        }
        QByteArray bytes = readBuffer(int(it->second.size));
        const qint64 done = readAt(fd, readSpace(bytes), bytes.size(), 0);
        ::close(fd);
        // Cut short between the look and the read: the same.
        cutFileRegion(start, quint64(done));
        cutReadBuffer(bytes, int(done));
        it = fileRegions_.upper_bound(start);
        if (fileRegions_.count(start))
            it = fileRegions_.erase(std::prev(it));
        if (!bytes.isEmpty())
            regions_.emplace(start, bytes);
    }
}

quint64 MemoryImage::readFileRegions(quint64 a, quint64 e, quint8* out) const
{
    quint64 copied = 0;
    auto it = fileRegions_.upper_bound(a);
    if (it != fileRegions_.begin())
        --it;
    while (it != fileRegions_.end() && it->first < e) {
        const quint64 start = it->first;
        const quint64 from = qMax(start, a);
        const quint64 to = qMin(start + it->second.size, e);
        if (from >= to) {
            ++it;
            continue;
        }
        const int fd = openFileRegion(start);
        if (fd < 0)
            break;   // the region went; what is left is not whole
        // It may be shorter now.
        const quint64 until = qMin(start + fileRegions_.at(start).size, e);
        const qint64 done =
            from < until ? readAt(fd, reinterpret_cast<char*>(out + (from - a)), qint64(until - from),
                                  qint64(from - start))
                         : 0;
        ::close(fd);
        if (quint64(done) < to - from) {
            cutFileRegion(start, from - start + quint64(done));
            break;
        }
        copied += quint64(done);
        it = fileRegions_.upper_bound(start);
    }
    return copied;
}

bool MemoryImage::read(quint32 address, void* destination, int length) const
{
    if (!destination || length <= 0)
        return false;
    quint8* out = static_cast<quint8*>(destination);
    const quint64 a = mask(address);
    const quint64 e = a + quint64(length);
    // Served only when the read lies wholly inside one region; otherwise
    // every byte is the fill byte, so that no word read across a region's
    // end looks half real.
    if (copyFromRegion(a, e, out))
        return true;
    auto f = fileRegions_.upper_bound(a);
    if (f != fileRegions_.begin() && std::prev(f)->first + std::prev(f)->second.size >= e) {
        // Small reads come in numbers: they are served from memory.
        if (length < kStreamedRead) {
            loadFileRegions(a, e);
            if (copyFromRegion(a, e, out))
                return true;
        } else if (readFileRegions(a, e, out) == quint64(length)) {
            return true;
        }
    }
    std::memset(out, kFill, size_t(length));
    return false;
}

bool MemoryImage::copyFromRegion(quint64 a, quint64 e, quint8* out) const
{
    auto it = regions_.upper_bound(a);
    if (it == regions_.begin())
        return false;
    --it;
    if (it->first + quint64(it->second.size()) < e)
        return false;
    std::memcpy(out, it->second.constData() + (a - it->first), size_t(e - a));
    return true;
}

void MemoryImage::write(quint32 address, const QByteArray& bytes)
{
    write(address, bytes.constData(), bytes.size(), &bytes);
}

void MemoryImage::write(quint32 address, const void* source, int length)
{
    write(address, source, length, nullptr);
}

void MemoryImage::write(quint32 address, const void* source, int length, const QByteArray* shared)
{
    if (!source || length <= 0)
        return;
    const quint64 a = mask(address);
    const quint64 e = a + quint64(length);
    const char* src = static_cast<const char*>(source);
    // A file region under or next to the write is loaded, then joined as
    // any region is.
    if (!fileRegions_.empty())
        loadFileRegions(a, e);

    // Fast path: inside one region.
    auto it = regions_.upper_bound(a);
    if (it != regions_.begin()) {
        auto prev = std::prev(it);
        const quint64 pe = prev->first + quint64(prev->second.size());
        if (e <= pe) {
            // Into the region's own bytes: a loaded file's are a read buffer,
            // which data() would first copy.
            std::memcpy(readSpace(prev->second) + (a - prev->first), src, size_t(length));
            return;
        }
        if (pe >= a)
            it = prev;   // overlaps or touches the region before
    }
    // Every region from `it` that overlaps or touches [a, e) joins the new one.
    auto last = it;
    quint64 start = a;
    quint64 end = e;
    while (last != regions_.end() && last->first <= e) {
        start = qMin(start, last->first);
        end = qMax(end, last->first + quint64(last->second.size()));
        ++last;
    }
    if (it == last) {
        // A region of its own: a loaded file's array is shared, not copied.
        regions_.emplace(a, shared ? *shared : QByteArray(src, length));
        return;
    }
    if (it->first == start && end - start <= quint64(kMaxByteArraySize)) {
        // Grow the first region in place; later ones are appended.
        QByteArray& bytes = it->second;
        bytes.resize(int(end - start));
        for (auto j = std::next(it); j != last; ++j)
            std::memcpy(bytes.data() + (j->first - start), j->second.constData(), size_t(j->second.size()));
        std::memcpy(bytes.data() + (a - start), src, size_t(length));
        regions_.erase(std::next(it), last);
        return;
    }
    if (end - start > quint64(kMaxByteArraySize))
        return;   // larger than any byte array; outside the model
    QByteArray joined = largeBuffer(int(end - start));
    for (auto j = it; j != last; ++j)
        std::memcpy(joined.data() + (j->first - start), j->second.constData(), size_t(j->second.size()));
    std::memcpy(joined.data() + (a - start), src, size_t(length));
    regions_.erase(it, last);
    regions_.emplace(start, joined);
}

QList<MemoryImage::Region> MemoryImage::regions() const
{
    loadFileRegions(0, ~quint64(0) >> 1);
    QList<Region> list;
    for (const auto& r : regions_)
        list.append(Region{quint32(r.first), r.second});
    return list;
}
