#include "nearfield/transfer/SourceStamp.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace Nearfield {

SourceStamp SourceStamp::of(const QString &path)
{
    SourceStamp stamp;
#ifdef Q_OS_UNIX
    // stat(2) itself: QFileInfo's time goes through the local time zone, whose lock the main
    // thread and the reader's worker took turns on for every file.
    struct stat status = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return stamp;
    stamp.size = qint64(status.st_size);
    stamp.modifiedMs = qint64(status.st_mtim.tv_sec) * 1000 + qint64(status.st_mtim.tv_nsec) / 1000000;
#else
    // A fresh look, kept for the three questions: one stat, and its answers of one moment.
    const QFileInfo info(path);
    if (!info.isFile())
        return stamp;
    stamp.size = info.size();
    stamp.modifiedMs = info.lastModified().toMSecsSinceEpoch();
#endif
    return stamp;
}

TransferFileResult SourceStamp::checkAgainst(const QString &path) const
{
    if (!isValid())
        return FileSuccess;
    const SourceStamp now = of(path);
    if (!now.isValid() || now.size < size)
        return FileShortRead;
    if (now.size != size || now.modifiedMs != modifiedMs)
        return FileMismatch;
    return FileSuccess;
}

} // namespace Nearfield
