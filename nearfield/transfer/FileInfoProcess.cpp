#include "nearfield/transfer/FileInfoProcess.h"

#include "nearfield/core/CallBackObject_p.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/NearFileInfo_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/transfer/FileInfoJobs.h"

#include <QFileInfo>

namespace Nearfield {

FileInfoProcess::FileInfoProcess(const std::shared_ptr<NearfieldThread> &thread,
                                 const QVector<std::shared_ptr<NearfieldThread>> &digestWorkers)
    : callbackObject(makeDeleteLaterShared(new CallBackObject()))
    , thread(thread)
{
    for (const std::shared_ptr<NearfieldThread> &worker : digestWorkers) {
        if (worker && lanes.size() < maxDigestWorkers)
            lanes.append(DigestLane{worker, 0});
    }
    if (lanes.isEmpty() && thread)
        lanes.append(DigestLane{thread, 0});
    registerNearFileInfoMetaType();
    qRegisterMetaType<TransferFileResult>("TransferFileResult");
    qRegisterMetaType<TransferFileResult>("Nearfield::TransferFileResult");
    connect(callbackObject.get(), &CallBackObject::getConfigFileFinish, this, &FileInfoProcess::onGetConfigFileFinish);
    connect(callbackObject.get(), &CallBackObject::md5Finish, this, &FileInfoProcess::onMd5Finish);
}

FileInfoProcess::~FileInfoProcess()
{
    // Steps still queued find their job gone and do nothing.
    requests.clear();
}

int FileInfoProcess::digestWorkersFor(unsigned hardwareThreads)
{
    return qBound(1, int(hardwareThreads) - 1, maxDigestWorkers);
}

QString FileInfoProcess::md5Key(const QString &path, int checkType)
{
    return QStringLiteral("%1_%2").arg(path).arg(checkType);
}

bool FileInfoProcess::calculateFileMd5(const QString &path, int checkType, const Md5Callback &callback)
{
    const Waiting waiting = [callback](const NearFileInfo &fileInfo, TransferFileResult result) {
        if (callback)
            callback(fileInfo.fileMD5, fileInfo.fileLength, result);
    };
    const QString key = md5Key(path, checkType);
    auto found = requests.find(key);
    if (found != requests.end()) {
        found->waiting.append(waiting);
        return true;
    }
    NearFileInfo fileInfo;
    fileInfo.filePath = path;
    fileInfo.checkType = checkType;
    if (lanes.isEmpty()) {
        NF_LOG(QStringLiteral("md5 task has no worker"));
        answerLater(waiting, fileInfo, FileComponentMissing);
        return true;
    }
    auto job = std::make_shared<AsynGetMd5>(callbackObject, fileInfo, checkType);
    if (!job->init()) {
        // Answered, so that the sender fails the file instead of waiting for a digest.
        NF_LOG(QStringLiteral("md5 task init failed"));
        answerLater(waiting, fileInfo, FileMissing);
        return true;
    }
    const int lane = leastBusyLane();
    ++lanes[lane].jobs;
    requests.insert(key, PendingRequest{job, {waiting}, lane});
    runInThread(job, lanes[lane].worker);
    return true;
}

int FileInfoProcess::leastBusyLane() const
{
    int least = 0;
    for (int i = 1; i < lanes.size(); ++i) {
        if (lanes[i].jobs < lanes[least].jobs)
            least = i;
    }
    return least;
}

bool FileInfoProcess::getConfigFile(const QString &path, const ConfigCallback &callback)
{
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        NF_LOG(QStringLiteral("path is no exist, path=%1").arg(path));
        return false;
    }
    const Waiting waiting = [callback](const NearFileInfo &fileInfo, TransferFileResult result) {
        if (callback)
            callback(fileInfo, result);
    };
    auto found = requests.find(path);
    if (found != requests.end()) {
        NF_LOG(QStringLiteral("merge same path md5 calculate"));
        found->waiting.append(waiting);
        return true;
    }
    NF_LOG(QStringLiteral("new path calcalute path=%1").arg(path));
    if (!thread) {
        NF_LOG(QStringLiteral("config task has no worker"));
        answerLater(waiting, NearFileInfo(), FileComponentMissing);
        return true;
    }
    auto job = std::make_shared<AsynGetTaskData>(path, callbackObject);
    requests.insert(path, PendingRequest{job, {waiting}, -1});
    runInThread(job, thread);
    return true;
}

bool FileInfoProcess::runOnWorker(const std::function<void()> &work)
{
    if (!thread || thread->isStopped() || !work)
        return false;
    thread->postTask(work);
    return true;
}

void FileInfoProcess::runInThread(const std::shared_ptr<IAsynTask> &job, const std::shared_ptr<NearfieldThread> &worker)
{
    const std::weak_ptr<IAsynTask> weakJob = job;
    worker->postTask([weakJob] {
        // Strong while it runs: the main thread may answer and erase its request meanwhile.
        const std::shared_ptr<IAsynTask> running = weakJob.lock();
        if (!running)
            return;
        if (running->isCancel()) {
            NF_LOG(QStringLiteral("md5 task cancel"));
            return;
        }
        running->run();
    });
}

void FileInfoProcess::answerLater(const Waiting &waiting, const NearFileInfo &fileInfo, TransferFileResult result)
{
    QMetaObject::invokeMethod(
        this, [waiting, fileInfo, result] { waiting(fileInfo, result); }, Qt::QueuedConnection);
}

void FileInfoProcess::onMd5Finish(NearFileInfo fileInfo, TransferFileResult result)
{
    const QString key = md5Key(fileInfo.filePath, fileInfo.checkType);
    auto found = requests.find(key);
    if (found == requests.end() || found->lane < 0) {
        NF_LOG(QStringLiteral("can't find md5 fileInfo"));
        return;
    }
    if (result == FileSuccess && fileInfo.fileMD5.isEmpty()) {
        // Unfinished: the next step continues where this one stopped, on the same worker, which
        // is the only one that touches the job's file.
        runInThread(found->job, lanes[found->lane].worker);
        return;
    }
    --lanes[found->lane].jobs;
    answerAll(found, fileInfo, result);
}

void FileInfoProcess::answerAll(QMap<QString, PendingRequest>::iterator found, const NearFileInfo &fileInfo,
                                TransferFileResult result)
{
    const QList<Waiting> waiting = found->waiting;
    requests.erase(found);
    for (const Waiting &callback : waiting)
        callback(fileInfo, result);
}

void FileInfoProcess::onGetConfigFileFinish(QString path, NearFileInfo fileInfo, TransferFileResult result)
{
    auto found = requests.find(path);
    if (found == requests.end())
        return;
    answerAll(found, fileInfo, result);
}

} // namespace Nearfield
