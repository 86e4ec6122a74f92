#pragma once

#include "nearfield/core/IAsynTask_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"

#include <QFile>
#include <QString>

#include <memory>

namespace Nearfield {

class CallBackObject;
class VersionMd5Caler;

// The digest of one file, in steps of the worker; each step emits md5Finish, with an empty
// digest and result 0 while it is unfinished.
class AsynGetMd5 : public IAsynTask
{
public:
    AsynGetMd5(const std::weak_ptr<CallBackObject> &callbackObject, const NearFileInfo &fileInfo, int checkType);
    ~AsynGetMd5() override;

    // Main thread: opens the file read-only and makes the calculator. False when the path is
    // no regular file or does not open.
    bool init();
    void run() override;

private:
    void onMd5Finish(const QString &md5, qint64 fileLength, TransferFileResult result);

    std::weak_ptr<CallBackObject> callbackObject;
    NearFileInfo fileInfo;
    std::shared_ptr<VersionMd5Caler> calculator;
    qint64 size = 0;
    std::shared_ptr<QFile> file;
    int checkType = 1;
};

// Reads one resume file and emits getConfigFileFinish.
class AsynGetTaskData : public IAsynTask
{
public:
    AsynGetTaskData(const QString &path, const std::weak_ptr<CallBackObject> &callbackObject);

    void run() override;

private:
    void onGetTaskInfo(const NearFileInfo &fileInfo, TransferFileResult result);

    QString path;
    std::weak_ptr<CallBackObject> callbackObject;
};

} // namespace Nearfield
