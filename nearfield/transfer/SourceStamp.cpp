#include "nearfield/transfer/SourceStamp.h"

#include <QDateTime>
#include <QFileInfo>

namespace Nearfield {

SourceStamp SourceStamp::of(const QString &path)
{
    // A fresh look, kept for the three questions: one stat, and its answers of one moment.
    const QFileInfo info(path);
    SourceStamp stamp;
    if (!info.isFile())
        return stamp;
    stamp.size = info.size();
    stamp.modifiedMs = info.lastModified().toMSecsSinceEpoch();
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
