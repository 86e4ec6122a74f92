#pragma once

#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

namespace Nearfield {

class CallBackObject;
class IAsynTask;
class NearfieldThread;

// Digests of files to send, on a few digest workers so that several files' digests are made at
// once, and reads of resume files, one at a time on the general worker. Requests for the same
// thing while its job runs join that job. Main thread only; results come back on the main
// thread, after the request returned.
class FileInfoProcess : public QObject
{
    Q_OBJECT
public:
    using Md5Callback = std::function<void(const QString &md5, qint64 fileLength, TransferFileResult result)>;
    using ConfigCallback = std::function<void(const NearFileInfo &fileInfo, TransferFileResult result)>;

    // Digests run on digestWorkers (at most maxDigestWorkers of them are used), on the general
    // worker when none is given.
    explicit FileInfoProcess(const std::shared_ptr<NearfieldThread> &thread,
                             const QVector<std::shared_ptr<NearfieldThread>> &digestWorkers = {});
    ~FileInfoProcess() override;

    // Always answers through the callback: a path that is no readable regular file answers
    // ("", 0, 8), a process without a worker ("", 0, 18). True when the callback will be called.
    bool calculateFileMd5(const QString &path, int checkType, const Md5Callback &callback);
    // False, and no callback, when no file exists at the path.
    bool getConfigFile(const QString &path, const ConfigCallback &callback);

    // Runs work on the worker behind the jobs queued there; false without a running worker.
    bool runOnWorker(const std::function<void()> &work);

    // Requests whose job has not answered yet.
    int pendingCount() const { return requests.size(); }
    // Workers that digests are spread over.
    int digestWorkerCount() const { return lanes.size(); }

    static constexpr int maxDigestWorkers = Counts::DigestWorkersMax;
    // Digest workers for a machine of hardwareThreads: one core is left for the rest, at most
    // maxDigestWorkers, at least one.
    static int digestWorkersFor(unsigned hardwareThreads);

public Q_SLOTS:
    void onMd5Finish(Nearfield::NearFileInfo fileInfo, Nearfield::TransferFileResult result);
    void onGetConfigFileFinish(QString path, Nearfield::NearFileInfo fileInfo, Nearfield::TransferFileResult result);

private:
    using Waiting = std::function<void(const NearFileInfo &fileInfo, TransferFileResult result)>;
    struct PendingRequest
    {
        // The entry is the job's only owner while no step runs.
        std::shared_ptr<IAsynTask> job;
        QList<Waiting> waiting;
        // The digest worker that runs every step of the job; -1 for a resume-file read.
        int lane = -1;
    };
    struct DigestLane
    {
        std::shared_ptr<NearfieldThread> worker;
        // Digest jobs given to it that have not answered.
        int jobs = 0;
    };

    static QString md5Key(const QString &path, int checkType);
    void runInThread(const std::shared_ptr<IAsynTask> &job, const std::shared_ptr<NearfieldThread> &worker);
    // The digest worker with the fewest jobs.
    int leastBusyLane() const;
    // Takes the request out and answers everyone waiting on it.
    void answerAll(QMap<QString, PendingRequest>::iterator found, const NearFileInfo &fileInfo, TransferFileResult result);
    // Answers one request later on the main thread.
    void answerLater(const Waiting &waiting, const NearFileInfo &fileInfo, TransferFileResult result);

    QMap<QString, PendingRequest> requests;
    std::shared_ptr<CallBackObject> callbackObject;
    std::shared_ptr<NearfieldThread> thread;
    QVector<DigestLane> lanes;
};

} // namespace Nearfield
