#include "nearfield/transfer/FileFailedAckTask.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/transfer/ContinueClaims.h"
#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/RecoveryRights.h"

namespace Nearfield {

bool queueContinueAnswer(ConnectChannel &channel, qint64 requestTaskId, qint32 code, qint32 error,
                         const NearFileInfo &record)
{
    return queueFileAnswer(channel, requestTaskId, AdaptType::StreamContinue, code, error, &record);
}

bool admitContinueRequest(const std::shared_ptr<ConnectChannel> &channel, const NearFileInfo &record,
                          const NearFileInfo &request, qint64 requestTaskId, const Task *self,
                          const QString &recordPath, std::shared_ptr<void> *claim,
                          const std::function<void()> &endTask)
{
    const QString peer = channel ? channel->getPeerIp() : QString();
    const bool isPeer = isRecordPeer(record, peer);
    const bool matches = continueRequestMatches(record, request);
    const bool again = channel && isRecoveredElsewhere(*channel, record, self);
    bool taken = false;
    bool spent = false;
    if (isPeer && matches && !again) {
        std::shared_ptr<void> held = ContinueClaims::instance()->claim(recordPath);
        taken = !held;
        spent = held && !ContinueClaims::instance()->countContinue(channel, recordPath);
        if (held && !spent) {
            *claim = std::move(held);
            return true;
        }
    }
    NF_LOG(QStringLiteral("continue refused, ownerId = %1, peer = %2, known peer = %3, same file = %4, again = %5, "
                          "taken = %6, spent = %7")
               .arg(request.ownerId, peer)
               .arg(isPeer ? 1 : 0)
               .arg(matches ? 1 : 0)
               .arg(again ? 1 : 0)
               .arg(taken ? 1 : 0)
               .arg(spent ? 1 : 0));
    // Ended first: the answer goes under the request's id, which the asking task holds.
    endTask();
    if (channel)
        channel->addTask(std::make_shared<FileFailedAckTask>(requestTaskId, channel, request));
    return false;
}

FileFailedAckTask::FileFailedAckTask(qint64 requestTaskId, const std::shared_ptr<ConnectChannel> &channel,
                                     const NearFileInfo &requestRecord)
    : Task(requestTaskId)
    , m_channel(channel)
    , m_requestRecord(requestRecord)
{
}

FileFailedAckTask::~FileFailedAckTask() = default;

void FileFailedAckTask::start()
{
    const std::shared_ptr<ConnectChannel> channel = m_channel.lock();
    // Nothing to wait for when the answer could not be queued.
    if (!channel || !queueContinueAnswer(*channel, getTaskId(), 1, AckConfigParseError, m_requestRecord))
        finish();
}

void FileFailedAckTask::handleSendTaskFinish(bool)
{
    finish();
}

void FileFailedAckTask::quit()
{
    finish();
}

void FileFailedAckTask::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    Task::finish();
}

} // namespace Nearfield
