#include "nearfield/transfer/DownloadNames.h"

#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Nearfield {

namespace {

const QString defaultFileName = QStringLiteral("download");
const QString partialSuffix = QStringLiteral(".nfpart");
// A longer "suffix" is no extension worth keeping whole.
constexpr int maxKeptSuffixBytes = 64;

int utf8Bytes(const QString &text)
{
    return text.toUtf8().size();
}

// Drops characters from the end of base until base + tail fits in maxBytes, never splitting
// a pair.
QString fitName(QString base, const QString &tail, int maxBytes = maxFileNameBytes)
{
    const int tailBytes = utf8Bytes(tail);
    while (!base.isEmpty() && utf8Bytes(base) + tailBytes > maxBytes) {
        base.chop(1);
        if (!base.isEmpty() && base.at(base.size() - 1).isHighSurrogate())
            base.chop(1);
    }
    return base + tail;
}

// Anything there, a dangling link too: one lstat where exists() and isSymLink() made two.
bool namesSomething(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat entry;
    return ::lstat(QFile::encodeName(path).constData(), &entry) == 0;
#else
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
#endif
}

// Text direction controls: they make "exe.txt" show as "txt.exe".
bool isBidiControl(QChar c)
{
    const ushort u = c.unicode();
    return u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

bool isRefusedByWindows(QChar c)
{
    return QStringLiteral("<>:\"|?*").contains(c);
}

QString withoutTrailingDotsAndSpaces(QString name)
{
    while (!name.isEmpty() && (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))))
        name.chop(1);
    return name;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 (also with the superscript digits Windows counts),
// whatever follows the first dot.
bool isReservedDeviceName(const QString &name)
{
    QString device = name.left(name.indexOf(QLatin1Char('.'))).toUpper();
    while (device.endsWith(QLatin1Char(' ')))
        device.chop(1);
    static const QStringList plain{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                   QStringLiteral("NUL")};
    if (plain.contains(device))
        return true;
    if (device.size() != 4 || !(device.startsWith(QLatin1String("COM")) || device.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar digit = device.at(3);
    return (digit >= QLatin1Char('1') && digit <= QLatin1Char('9')) || digit == QChar(0x00b9) || digit == QChar(0x00b2)
           || digit == QChar(0x00b3);
}

// The candidate names of one search, in order: plain, numbered, random; empty past the last.
QString candidateName(const QString &plain, int index)
{
    if (index == 0)
        return plain;
    if (index > maxFreeNameNumber + maxRandomNameTries)
        return QString();
    const QFileInfo info(plain);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    const QString number = index <= maxFreeNameNumber
                               ? QString::number(index)
                               : QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QString tail = suffix.isEmpty() ? QStringLiteral("(%1)").arg(number)
                                          : QStringLiteral("(%1).%2").arg(number, suffix);
    return fitName(base, tail);
}

// Fails when newPath names anything, without a window in which another file could be lost.
bool renameNoReplace(const QString &oldPath, const QString &newPath)
{
#ifdef Q_OS_UNIX
    const QByteArray from = QFile::encodeName(oldPath);
    const QByteArray to = QFile::encodeName(newPath);
#ifdef Q_OS_LINUX
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // A file system without it: a hard link is refused as well when the name is taken.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
#else
    // Without the Unix calls, QFile's own rename, which refuses an existing target.
    return QFile::rename(oldPath, newPath);
#endif
}

QString pathIn(const QString &dir, const QString &name)
{
    return QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(dir, name));
}

} // namespace

QString sanitizeReceivedFileName(const QString &name)
{
    const int cut = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString bare;
    for (const QChar c : name.mid(cut + 1)) {
        if (c.category() == QChar::Other_Control || c.unicode() < 0x20 || c.unicode() == 0x7f || isBidiControl(c))
            continue;
        bare.append(isRefusedByWindows(c) ? QLatin1Char('_') : c);
    }
    int dots = 0;
    while (dots < bare.size() && bare.at(dots) == QLatin1Char('.'))
        ++dots;
    bare.remove(0, dots);
    bare = withoutTrailingDotsAndSpaces(bare);
    if (bare.trimmed().isEmpty())
        return defaultFileName;
    if (isReservedDeviceName(bare))
        bare.prepend(QLatin1Char('_'));
    if (utf8Bytes(bare) <= maxFileNameBytes)
        return bare;
    const int dot = bare.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && utf8Bytes(bare.mid(dot)) <= maxKeptSuffixBytes)
        return fitName(bare.left(dot), bare.mid(dot));
    return withoutTrailingDotsAndSpaces(fitName(bare, QString()));
}

QString partialPathOf(const QString &finalPath)
{
    const QFileInfo info(finalPath);
    const QString name = fitName(info.fileName(), QString(), maxPartialNameBytes - 1 - utf8Bytes(partialSuffix));
    return pathIn(info.path(), QLatin1Char('.') + name + partialSuffix);
}

QString freeFilePath(const QString &directory, const QString &name, QString *partialPath)
{
    const QString dir = QDir::cleanPath(directory);
    const QString plain = fitName(name, QString());
    for (int index = 0;; ++index) {
        const QString candidate = candidateName(plain, index);
        if (candidate.isEmpty())
            return QString();
        const QString path = pathIn(dir, candidate);
        if (namesSomething(path))
            continue;
        QString partial = partialPathOf(path);
        if (namesSomething(partial))
            continue;
        if (partialPath)
            *partialPath = std::move(partial);
        return path;
    }
}

QString moveToFreeName(const QString &partialPath, const QString &target)
{
    const QFileInfo info(target);
    const QString dir = info.path();
    for (int index = 0;; ++index) {
        const QString candidate = candidateName(info.fileName(), index);
        if (candidate.isEmpty())
            return QString();
        const QString path = pathIn(dir, candidate);
        // Another download holds the partial name of that one.
        const QString itsPartial = partialPathOf(path);
        if (itsPartial != partialPath && namesSomething(itsPartial))
            continue;
        if (renameNoReplace(partialPath, path))
            return path;
        if (!namesSomething(partialPath))
            return QString();
    }
}

bool createPrivateFile(QFile &file)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(file.fileName());
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The directory is made here, when the open shows it missing, not looked at per download.
    if (fd < 0 && errno == ENOENT && QDir().mkpath(QFileInfo(file.fileName()).absolutePath()))
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
#else
    if (file.open(QIODevice::ReadWrite | QIODevice::NewOnly))
        return true;
    return QDir().mkpath(QFileInfo(file.fileName()).absolutePath())
           && file.open(QIODevice::ReadWrite | QIODevice::NewOnly);
#endif
}

void giveHostFileMode(const QString &path)
{
#ifdef Q_OS_UNIX
    // The umask is read without changing it: another thread may be making a file meanwhile.
    // Read for every download, since the host may change it; one read of the status file's
    // head, where QFile's readAll asked for its size thrice and read it to the end.
    mode_t mask = 022;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char head[4096];
        const ssize_t got = ::read(fd, head, sizeof head);
        ::close(fd);
        const QByteArray status = QByteArray::fromRawData(head, got > 0 ? int(got) : 0);
        const int at = status.indexOf("\nUmask:");
        const int end = at < 0 ? -1 : status.indexOf('\n', at + 1);
        if (end > at) {
            bool ok = false;
            const uint read = status.mid(at + 7, end - at - 7).trimmed().toUInt(&ok, 8);
            if (ok)
                mask = mode_t(read);
        }
    }
    ::chmod(QFile::encodeName(path).constData(), 0666 & ~mask);
#else
    Q_UNUSED(path);
#endif
}

QString placeCompleteDownload(const NearFileInfo &record)
{
    const QString savePath = record.associateDatas.value(Keys::SavePath);
    const QString finalPath = record.associateDatas.value(Keys::FinalPath);
    QString placed = record.filePath;
    if (!savePath.isEmpty()) {
        if (std::rename(QFile::encodeName(record.filePath).constData(), QFile::encodeName(savePath).constData()) != 0)
            return QString();
        placed = savePath;
    } else if (!finalPath.isEmpty()) {
        placed = moveToFreeName(record.filePath, finalPath);
        if (placed.isEmpty()) {
            NF_LOG(QStringLiteral("no free name for the complete download, path = %1").arg(record.filePath));
            return QString();
        }
    }
    giveHostFileMode(placed);
    return placed;
}

} // namespace Nearfield
