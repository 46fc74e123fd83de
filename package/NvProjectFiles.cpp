// The text files of NV projects: project (.prj) and module (.nvm) files,
// text value files (.nv) and the CSV name map of delta nv migration.

#include "NvProject.h"

#include "FileIo.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

// KEY = VALUE with both sides trimmed; false when the line has no '='.
bool splitKeyValue(const QByteArray& line, QByteArray& key, QByteArray& value)
{
    const int eq = line.indexOf('=');
    if (eq < 0)
        return false;
    key = line.left(eq).trimmed();
    value = line.mid(eq + 1).trimmed();
    return true;
}

// A number of a text file as its conversion reads it, fitting `most`, else
// refused by file and line; an empty field reads as 0 where a missing one
// does (`empty`).
bool readField(const Logger& logger, const QString& path, int line, const char* field, const QByteArray& text,
               quint32& value, quint32 most, Notation notation, EmptyField empty = EmptyField::Refused)
{
    return readNumberField(logger, filePlace(path, line), field, fieldText(text), value, most, notation,
                           empty);
}

// Version from a first line that begins with one of the table's headers,
// or 0.
int headerVersion(const QByteArray& line, const EnumNameTable& headers)
{
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        if (line.startsWith(it.value().toLatin1()))
            return it.key();
    return 0;
}

// The line before "invalid version string in <path>": what the first line
// holds instead of a header of `what` (a project or a module file).
void logNoHeader(const Logger& logger, const QString& path, const QByteArray& text, const char* what)
{
    const QByteArray name = path.toUtf8();
    if (text.isEmpty()) {
        logger.error("%s is empty: an NV %s expected", name.constData(), what);
        return;
    }
    const int end = text.indexOf('\n');
    const QByteArray first = (end < 0 ? text : text.left(end)).trimmed();
    logger.error("%s:1: %s, the header of an NV %s expected", name.constData(),
                 first.isEmpty() ? "an empty line" : shownField(fieldText(first)).constData(), what);
}

// Bytes after the last directory separator of either platform.
QByteArray fileNamePart(const QByteArray& path)
{
    const int cut = qMax(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return path.mid(cut + 1);
}

// Where a project's MODULE line leads: beside the project. Project files
// from Windows separate folders with backslashes.
QString modulePath(const QDir& projectDir, const QByteArray& value)
{
    QString relative = QString::fromUtf8(value);
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return projectDir.filePath(relative);
}

bool commitOutput(const Logger& logger, OutputFile& out, const QString& path)
{
    if (out.commit())
        return true;
    logger.error("failed to write %s%s", path.toUtf8().constData(), errorCause(out.error()).constData());
    return false;
}

// Project and module files saved with CR alone at their line ends (as
// classic Mac editors do) would read as one line, the header, and so as a
// project without modules or a module without items. A file whose first
// line ends with a lone CR has its lines ended by CR, LF or CR LF alike;
// any other file is read by LF as it always was.
QByteArray lineFeedText(const QByteArray& text)
{
    const int end = text.indexOf('\r');
    if (end < 0 || (end + 1 < text.size() && text.at(end + 1) == '\n'))
        return text;
    const int feed = text.indexOf('\n');
    if (feed >= 0 && feed < end)
        return text;
    QByteArray lines = text;
    lines.replace("\r\n", "\n");
    lines.replace('\r', '\n');
    return lines;
}

const QByteArray kHashLine80(80, '#');
const QByteArray kHashLine79(79, '#');

} // namespace

// ---- item blocks ----

bool NvItem::read(QIODevice& file, int& lineNumber, const QString& path)
{
    const Logger& logger = module->logger;
    // Whether each was given: no value of theirs stands for "missing", so
    // that a wrong one is told as what it is.
    bool haveIndex = false;
    bool haveParent = false;
    qint32 itemParent = -1;
    int parentLine = 0;
    QByteArray parentText;

    for (;;) {
        if (file.atEnd())
            return false;
        const QByteArray line = file.readLine();
        ++lineNumber;

        if (line.contains("END_ITEM")) {
            if (!haveIndex || !haveParent) {
                logger.error("missing %s at line %d", haveIndex ? "ITEM_PARENT" : "ITEM_INDEX", lineNumber);
                return false;
            }
            if (itemParent == -1)
                return module->addItem(this);
            const int before = module->itemCount();
            if (itemParent >= 0 && itemParent < before)
                return module->itemAt(itemParent)->addChild(this);
            // Told at its own line: a parent is an item read before this one.
            const QByteArray expected = before == 0   ? QByteArray("-1 expected, no item comes before it")
                                        : before == 1 ? QByteArray("-1 or 0 expected")
                                                      : formatByteArray("-1 or a position from 0 to %d expected",
                                                                        before - 1);
            logger.error("%s: invalid ITEM_PARENT %s, %s", filePlace(path, parentLine).constData(),
                         shownField(fieldText(parentText)).constData(), expected.constData());
            return false;
        }

        QByteArray key, text;
        if (!splitKeyValue(line, key, text))
            continue;
        // Numbers fit their field: an id is 16 bits in the image, so a typo
        // is refused rather than read as another item. An empty id, content
        // or size reads as 0, as a missing one; a missing index or parent is
        // an error, and so is an empty one.
        if (key == "ITEM_NAME") {
            name = text;
        } else if (key == "ITEM_ID") {
            if (!readField(logger, path, lineNumber, "ITEM_ID", text, id, 0xFFFF, Notation::Decimal,
                           EmptyField::Zero))
                return false;
        } else if (key == "ITEM_TYPE") {
            const int code = enumValue(QString::fromLatin1(text), nvItemTypeTable);
            if (code < 0) {
                logger.error("invalid item type at line %d", lineNumber);
                return false;
            }
            type = code;
        } else if (key == "ITEM_INDEX") {
            // Its value is not used; 4294967295 was taken for a missing one,
            // so it stays refused, now by its own name.
            quint32 itemIndex = 0;
            if (!readField(logger, path, lineNumber, "ITEM_INDEX", text, itemIndex, 0xFFFFFFFEu, Notation::Decimal))
                return false;
            haveIndex = true;
        } else if (key == "ITEM_PARENT") {
            if (!readSignedField(logger, filePlace(path, lineNumber), "ITEM_PARENT", fieldText(text),
                                 itemParent))
                return false;
            haveParent = true;
            parentLine = lineNumber;
            parentText = text;
        } else if (key == "ITEM_CONTENT") {
            if (isScalar(type)) {
                quint32 number = 0;
                if (!readField(logger, path, lineNumber, "ITEM_CONTENT", text, number, 0xFFFFFFFFu, Notation::C,
                               EmptyField::Zero))
                    return false;
                value = number;
                const QByteArray cut = nvValueCut(filePlace(path, lineNumber), type, name, number);
                if (!cut.isEmpty())
                    logger.warning("%s", cut.constData());
                if (type == NvTypeChar && number > 0xFF) {
                    logger.warning("char value 0x%x overflow at line %d", number, lineNumber);
                    value = number & 0xFF;
                } else if (type == NvTypeShort && number > 0xFFFF) {
                    logger.warning("short value 0x%x overflow at line %d", number, lineNumber);
                    value = number & 0xFFFF;
                }
            } else if (!text.isEmpty()) {
                logger.error("invalid item content at line %d", lineNumber);
                return false;
            }
        } else if (key == "ITEM_SIZE") {
            if (isSized(type)) {
                if (!readField(logger, path, lineNumber, "ITEM_SIZE", text, value, 0xFFFFFFFFu, Notation::C,
                               EmptyField::Zero))
                    return false;
            } else if (!text.isEmpty()) {
                logger.error("invalid item size at line %d", lineNumber);
                return false;
            }
        } else if (key == "ITEM_DESC") {
            description = text;
        } else {
            logger.error("invalid line %d", lineNumber);
            return false;
        }
    }
}

void NvItem::write(QIODevice& file)
{
    for (NvItem* item : subtree()) {
        QByteArray block;
        block += "  BEGIN_ITEM\n";
        block += "    ITEM_NAME    = " + item->name + "\n";
        block += formatByteArray("    ITEM_ID      = %u\n", item->id);
        block += "    ITEM_TYPE    = " + nvItemTypeTable.value(item->type).toLatin1() + "\n";
        if (isSized(item->type))
            block += formatByteArray("    ITEM_SIZE    = %u\n", item->value);
        if (isScalar(item->type))
            block += formatByteArray("    ITEM_CONTENT = 0x%X\n", item->value);
        else
            block += "    ITEM_CONTENT = \n";
        block += formatByteArray("    ITEM_INDEX   = %d\n", item->index);
        block += formatByteArray("    ITEM_PARENT  = %d\n", item->parent ? item->parent->index : -1);
        block += "    ITEM_DESC    = " + item->description + "\n";
        block += "  END_ITEM\n";
        block += "\n";
        file.write(block);
    }
}

// ---- module files ----

bool NvModule::load(const QString& path)
{
    logger.debug("load module %s", path.toUtf8().constData());
    QByteArray text;
    if (!readInputFile(logger, path, text, kMaxTextFileSize))
        return false;
    text = lineFeedText(text);
    QBuffer file(&text);
    file.open(QIODevice::ReadOnly);
    int lineNumber = 1;
    version = headerVersion(file.readLine(), nvModuleHeaderTable);
    if (version == 0) {
        logNoHeader(logger, path, text, "module file");
        logger.error("invalid version string in %s", path.toUtf8().constData());
        return false;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++lineNumber;
        if (line.startsWith('#'))
            continue;
        if (line.contains("BEGIN_ITEM")) {
            NvItem* item = new NvItem;
            item->module = this;
            if (!item->read(file, lineNumber, path)) {
                delete item;
                return false;
            }
        }
        // The BEGIN_ITEM line itself is then judged like any other line.
        QByteArray key, value;
        if (!splitKeyValue(line, key, value))
            continue;
        if (key == "MODULE") {
            name = value;
        } else if (key == "DESCRIPTION") {
            description = value;
        } else {
            logger.error("invalid line %d", lineNumber);
            return false;
        }
    }
    numberItems();
    layoutItems();
    return true;
}

bool NvModule::save(const QString& path, OutputFileSet& files)
{
    // The reader opens an item block at any line holding BEGIN_ITEM and
    // closes one at any line holding END_ITEM: a text holding them would
    // read back as something else.
    QList<QByteArray> unkept;
    if (name.contains("BEGIN_ITEM") || description.contains("BEGIN_ITEM"))
        unkept.append(name.contains("BEGIN_ITEM") ? name : description);
    for (const NvItem* item : allItems()) {
        if (item->name.contains("END_ITEM") || item->description.contains("END_ITEM"))
            unkept.append(item->name.contains("END_ITEM") ? item->name : item->description);
    }
    if (!unkept.isEmpty()) {
        logger.error("module file cannot hold the text %s", unkept.first().constData());
        return false;
    }
    // Written beside the project under a name from inside it.
    OutputFile& out = files.output(path);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", path.toUtf8().constData(),
                     errorCause(out.error()).constData());
        return false;
    }
    QByteArray head;
    head += QByteArray(nvModuleHeaderV1) + "\n";
    head += "# WARNING: DO NOT EDIT OR DELETE THIS NV Module FILE!\n";
    head += "\n";
    head += kHashLine79 + "\n";
    head += "  MODULE      = " + name + "\n";
    head += "  DESCRIPTION = " + description + "\n";
    head += "\n";
    head += kHashLine80 + "\n";
    head += "\n";
    head += "# Begin Module Item\n";
    out.write(head);
    for (NvItem* item : items)
        item->write(*out.device());
    out.write("\n# End Module Item\n\n" + kHashLine80 + "\n");
    if (out.finishWriting())
        return true;
    logger.error("failed to write %s%s", path.toUtf8().constData(), errorCause(out.error()).constData());
    return false;
}

// ---- project files ----

NvProjectFile readNvProjectFile(const QString& path)
{
    NvProjectFile project{path, ReadStatus(), QByteArray()};
    project.status = readWholeFile(path, project.text, kMaxTextFileSize);
    if (!project.status)
        return project;
    project.text = lineFeedText(project.text);
    // Every MODULE line, as NvProject::load would find it after the
    // version line.
    // As the kernel reaches it: never its name cleaned as text.
    const QDir projectDir(QFileInfo(path).path());
    QStringList modules;
    QBuffer file(&project.text);
    file.open(QIODevice::ReadOnly);
    file.readLine();
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        QByteArray key, value;
        if (!line.startsWith('#') && splitKeyValue(line, key, value) && key == "MODULE")
            modules.append(modulePath(projectDir, value));
    }
    noteInputPaths(modules);
    return project;
}

bool NvProject::load(const NvProjectFile& project)
{
    const QString& path = project.path;
    logger.debug("load project %s", path.toUtf8().constData());
    if (!project.status) {
        logReadFailure(logger, path, project.status);
        return false;
    }
    QBuffer file;
    file.setData(project.text);
    file.open(QIODevice::ReadOnly);
    const int fileVersion = headerVersion(file.readLine(), nvProjectHeaderTable);
    if (fileVersion == 0) {
        logNoHeader(logger, path, project.text, "project");
        logger.error("invalid version string in %s", path.toUtf8().constData());
        return false;
    }
    version = fileVersion;
    // As the kernel reaches it: never its name cleaned as text.
    const QDir projectDir(QFileInfo(path).path());
    int lineNumber = 1;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++lineNumber;
        if (line.startsWith('#'))
            continue;
        QByteArray key, value;
        if (!splitKeyValue(line, key, value))
            continue;
        if (key == "PROJECT") {
            projectName = value;
        } else if (key == "ALIGNMENT") {
            if (!readField(logger, path, lineNumber, "ALIGNMENT", value, alignment, 0xFFFFFFFFu, Notation::Decimal))
                return false;
        } else if (key == "TARGET") {
            target = value;
        } else if (key == "DESCRIPTION") {
            description = value;
        } else if (key == "MODULE") {
            NvModule* module = new NvModule(logger);
            module->fileName = fileNamePart(value);
            if (!module->load(modulePath(projectDir, value))) {
                delete module;
                return false;
            }
            if (!moduleIndex_.add(module->name, module)) {
                logger.error("duplicated module %s", module->name.constData());
                delete module;
                return false;
            }
            modules.append(module);
        } else {
            logger.error("invalid line %d", lineNumber);
            return false;
        }
    }
    return true;
}

bool NvProject::save(const QString& path, OutputFileSet* files)
{
    // Every module file goes beside the project file under its own name;
    // a name that would leave the folder, or that two files would share,
    // refuses the project before anything is written.
    const QDir dir(QFileInfo(path).path());
    // Beside the project as it was named: a bare name's modules by theirs.
    const auto besideProject = [&](const QByteArray& fileName) {
        const QString name = QString::fromUtf8(fileName);
        return path.contains(QLatin1Char('/')) ? dir.filePath(name) : name;
    };
    const QString projectFile = QFileInfo(path).fileName();
    QSet<QString> names;
    for (NvModule* module : modules) {
        const QString name = QString::fromUtf8(module->fileName);
        if (safeChildPath(dir.path(), name).isEmpty()) {
            logger.error("invalid module file name %s", module->fileName.constData());
            return false;
        }
        if (name == projectFile) {
            logger.error("module file %s would replace the project file", module->fileName.constData());
            return false;
        }
        if (names.contains(name)) {
            logger.error("two modules would be written to %s", module->fileName.constData());
            return false;
        }
        names.insert(name);
    }

    // The project and its modules go in place together; none goes beside a
    // project that is written into (a device, standard output).
    OutputFileSet own(logger);
    OutputFileSet& set = files ? *files : own;
    for (NvModule* module : modules)
        if (!set.beside(path, besideProject(module->fileName)))
            return false;
    OutputFile& out = set.output(path, OutputFileSet::Kind::Named);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", path.toUtf8().constData(),
                     errorCause(out.error()).constData());
        return false;
    }
    QByteArray text;
    text += QByteArray(nvProjectHeaderV1) + "\n";
    text += "# WARNING: DO NOT EDIT OR DELETE THIS PROJECT FILE!\n";
    text += "\n";
    text += kHashLine80 + "\n";
    text += "  PROJECT     =  " + projectName + "\n";
    text += formatByteArray("  ALIGNMENT   =  %u\n", alignment);
    text += "  TARGET      =  " + target + "\n";
    text += "  DESCRIPTION =  " + description + "\n";
    text += "\n";
    text += kHashLine80 + "\n";
    text += "\n";
    text += "# Begin Project Module\n";
    text += "\n";
    for (NvModule* module : modules)
        text += "  MODULE     =  " + module->fileName + "\n";
    text += "\n";
    text += "# End Project Module\n";
    text += "\n";
    text += kHashLine80 + "\n";
    out.write(text);

    // Every module is tried and told; a project whose module files are
    // missing is not a success, and none of the set goes in place.
    bool ok = true;
    for (NvModule* module : modules)
        if (!module->save(besideProject(module->fileName), set))
            ok = false;
    return ok && (files || own.commit());
}

// ---- text value files ----

bool NvProject::loadNvValues(const QString& path, QHash<QByteArray, uint>& values, QHash<QByteArray, int>* lines)
{
    QBuffer file;
    if (!openTextInput(logger, path, file))
        return false;
    int lineNumber = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++lineNumber;
        if (line.startsWith('/'))
            continue;
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray name = line.left(eq).trimmed();
        QByteArray rest = line.mid(eq + 1);
        int end = rest.size();
        for (int i = 0; i < rest.size(); ++i) {
            if (rest.at(i) == '=' || rest.at(i) == '/') {
                end = i;
                break;
            }
        }
        // The item's path names the field.
        quint32 value = 0;
        if (!readField(logger, path, lineNumber, shownField(fieldText(name)).constData(), rest.left(end).trimmed(),
                       value, 0xFFFFFFFFu, Notation::C))
            return false;
        values.insert(name, value);
        if (lines)
            lines->insert(name, lineNumber);
    }
    return true;
}

bool migrateDeltaNv(const Logger& logger, const QString& configPath, const QString& inputPath,
                    const QString& outputPath, int& count, bool reverse)
{
    QBuffer config;
    if (!openTextInput(logger, configPath, config))
        return false;
    QHash<QByteArray, QByteArray> names;
    while (!config.atEnd()) {
        const QByteArray line = config.readLine();
        const int comma = line.indexOf(',');
        if (comma < 0)
            continue;
        const QByteArray first = line.left(comma).trimmed();
        const QByteArray rest = line.mid(comma + 1);
        const int next = rest.indexOf(',');
        const QByteArray second = (next < 0 ? rest : rest.left(next)).trimmed();
        if (reverse)
            names.insert(second, first);
        else
            names.insert(first, second);
    }
    config.close();

    QBuffer input;
    if (!openTextInput(logger, inputPath, input))
        return false;
    OutputFile out(outputPath);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", outputPath.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    count = 0;
    while (!input.atEnd()) {
        QByteArray line = input.readLine();
        const int eq = line.indexOf('=');
        if (eq > 0) {
            const QByteArray head = line.left(eq);
            const QByteArray name = head.trimmed();
            auto it = names.constFind(name);
            if (!name.isEmpty() && it != names.constEnd()) {
                int start = 0;
                while (start < head.size() && head.at(start) != name.at(0))
                    ++start;
                line.replace(start, name.size(), it.value());
                ++count;
            }
        }
        out.write(line);
    }
    input.close();
    return commitOutput(logger, out, outputPath);
}
