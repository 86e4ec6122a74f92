#include "nearfield/core/FileHelpers_p.h"

#include <QDir>
#include <QFileInfo>

namespace Nearfield {

bool isSameFile(const NearFileInfo &own, const NearFileInfo &other)
{
    if (own.fileLength != other.fileLength)
        return false;
    if (own.ownerId.compare(other.ownerId, Qt::CaseInsensitive) != 0
        || own.fileId.compare(other.fileId, Qt::CaseInsensitive) != 0)
        return false;
    return own.fileMD5.isEmpty() || own.fileMD5.compare(other.fileMD5, Qt::CaseInsensitive) == 0;
}

std::shared_ptr<QFile> openFile(const QString &path, QIODevice::OpenMode mode, bool makePath)
{
    const QFileInfo info(path);
    if (makePath && !info.isDir())
        QDir().mkpath(info.path());
    auto file = std::make_shared<QFile>(path);
    if (!file->open(mode))
        return {};
    return file;
}

} // namespace Nearfield
