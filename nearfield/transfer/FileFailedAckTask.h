#pragma once

#include "nearfield/connection/Task.h"
#include "nearfield/core/NearFileInfo.h"

#include <functional>
#include <memory>

namespace Nearfield {

class ConnectChannel;

// Queues the answer to a continue request under the request's id: {ver 2, code, msg the
// record's JSON, error}, enciphered, untracked, as a reply. False when no package was free.
bool queueContinueAnswer(ConnectChannel &channel, qint64 requestTaskId, qint32 code, qint32 error,
                         const NearFileInfo &record);

// Whether the peer of the channel may take up the recorded transfer with its request (self): it
// is one of the record's peers, names the recorded file, no other continue of the record goes
// on (on any connection of the process), and this connection has not used up its continues of
// it. Then *claim holds the record until self ends. Otherwise logs, ends self (endTask) and
// answers with a FileFailedAckTask.
bool admitContinueRequest(const std::shared_ptr<ConnectChannel> &channel, const NearFileInfo &record,
                          const NearFileInfo &request, qint64 requestTaskId, const Task *self,
                          const QString &recordPath, std::shared_ptr<void> *claim,
                          const std::function<void()> &endTask);

// Answers a continue request this side cannot or will not take up (code 1, error 1007, the
// request's own record), the same whether no record exists or the peer may not use it, so a
// peer learns nothing about the records it names. Ends once its answer has left.
class FileFailedAckTask : public Task
{
    Q_OBJECT
public:
    FileFailedAckTask(qint64 requestTaskId, const std::shared_ptr<ConnectChannel> &channel,
                      const NearFileInfo &requestRecord);
    ~FileFailedAckTask() override;

    void start() override;
    void quit() override;
    void finish() override;
    void handleSendTaskFinish(bool written) override;

private:
    std::weak_ptr<ConnectChannel> m_channel;
    NearFileInfo m_requestRecord;
    bool m_ended = false;
};

} // namespace Nearfield
