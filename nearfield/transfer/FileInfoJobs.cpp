#include "nearfield/transfer/FileInfoJobs.h"

#include "nearfield/core/CallBackObject_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/VersionMd5Caler.h"

#include <QFileInfo>

namespace Nearfield {

AsynGetMd5::AsynGetMd5(const std::weak_ptr<CallBackObject> &callbackObject, const NearFileInfo &fileInfo, int checkType)
    : callbackObject(callbackObject)
    , fileInfo(fileInfo)
    , checkType(checkType)
{
}

AsynGetMd5::~AsynGetMd5() = default;

bool AsynGetMd5::init()
{
    // A directory or a device would open on some systems and never give a digest.
    const bool regular = QFileInfo(fileInfo.filePath).isFile();
    auto opened = std::make_shared<QFile>(fileInfo.filePath);
    if (!regular || !opened->open(QIODevice::ReadOnly)) {
        NF_LOG(QStringLiteral("open file failed path = %1").arg(fileInfo.filePath));
        return false;
    }
    file = opened;
    size = file->size();
    calculator = createMd5Caler(checkType, size);
    NF_LOG(QStringLiteral("cal md5 file path = %1").arg(fileInfo.filePath));
    return true;
}

void AsynGetMd5::run()
{
    NF_LOG(QStringLiteral("path = %1").arg(fileInfo.filePath));
    if (!calculator) {
        NF_LOG(QStringLiteral("md5 caler is null"));
        onMd5Finish(QString(), 0, FileUnknownAck);
        return;
    }
    if (isCancel()) {
        NF_LOG(QStringLiteral("cancel md5 calculate"));
        onMd5Finish(QString(), 0, FileCancelled);
        return;
    }
    calculator->calculate(file);
    if (calculator->isFailed()) {
        NF_LOG(QStringLiteral("md5 calculate failed path = %1").arg(fileInfo.filePath));
        onMd5Finish(QString(), size, FileMissing);
        return;
    }
    onMd5Finish(calculator->isFinished() ? calculator->getMd5() : QString(), size, FileSuccess);
}

void AsynGetMd5::onMd5Finish(const QString &md5, qint64 fileLength, TransferFileResult result)
{
    const std::shared_ptr<CallBackObject> target = callbackObject.lock();
    if (!target) {
        NF_LOG(QStringLiteral("callback object is null"));
        return;
    }
    fileInfo.fileMD5 = md5;
    fileInfo.fileLength = fileLength;
    Q_EMIT target->md5Finish(fileInfo, result);
}

AsynGetTaskData::AsynGetTaskData(const QString &path, const std::weak_ptr<CallBackObject> &callbackObject)
    : path(path)
    , callbackObject(callbackObject)
{
}

void AsynGetTaskData::run()
{
    NF_LOG(QStringLiteral("path = %1").arg(path));
    NearFileInfo fileInfo;
    TransferFileResult result = FileSuccess;
    ContinueConfigFile config(path);
    if (!config.init(false, QIODevice::ReadOnly)) {
        NF_LOG(QStringLiteral("open file error path=%1").arg(path));
        result = FileMissing;
    } else {
        result = TransferFileResult(config.parse());
        if (result != FileSuccess)
            NF_LOG(QStringLiteral("open file error path=%1 errorcode = %2").arg(path).arg(result));
        else
            config.getFileInfo(&fileInfo);
    }
    config.close(false);
    onGetTaskInfo(fileInfo, result);
}

void AsynGetTaskData::onGetTaskInfo(const NearFileInfo &fileInfo, TransferFileResult result)
{
    const std::shared_ptr<CallBackObject> target = callbackObject.lock();
    if (!target) {
        NF_LOG(QStringLiteral("callback object is null"));
        return;
    }
    Q_EMIT target->getConfigFileFinish(path, fileInfo, result);
}

} // namespace Nearfield
