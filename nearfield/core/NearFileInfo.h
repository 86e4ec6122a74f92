#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>

namespace Nearfield {

// One file in transfer, copied by value between objects and threads.
struct NearFileInfo
{
    qint64 taskId = 0;
    QString ownerId;
    QString fileId;
    QString fileMD5;
    QString filePath;
    qint64 fileLength = 0;
    qint64 fileOffset = 0;
    qint32 checkType = 1; // 1 partial digest, anything else whole-file
    qint32 pauseFlag = 0; // 1 while paused
    QMap<QString, QString> associateDatas;
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::NearFileInfo)
