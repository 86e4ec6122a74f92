#pragma once

#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/connection/Task.h"
#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/FileOperationKind_p.h"

namespace Nearfield {

class FileOperateTask;

// What one pause, resume or cancel does to the local file task and to the peer's answer.
// Held shared by its FileOperateTask; main thread.
class TaskOperate
{
public:
    explicit TaskOperate(const FileOperationKind &kind);
    virtual ~TaskOperate();

    // The local action, before the request leaves.
    virtual void operate(FileOperateTask &task);
    // The peer answered with success; the result the operation ends with.
    virtual TransferFileResult reciveAck(FileOperateTask &task, const AckInfo &ack);
    // The request has been written.
    virtual void onRequestWritten(FileOperateTask &task);
    // The operation is over, answered or not: what must happen locally whatever the peer did.
    virtual void onOperationEnd(FileOperateTask &task);
    // Whether the operation has cancelled the local file: the host's last report of it is then
    // the cancel.
    virtual bool cancelledFile() const { return false; }

    // The request's body type: 4 cancel, 5 pause, 6 continue.
    AdaptType getOperateCode() const { return m_kind->bodyType; }
    // Reported when the operation starts: 12 pause, 13 resume, 15 cancel.
    TransferFileStatus getStatus() const { return m_kind->requestedStatus; }
    // Reported once the request is written, or was not, or went unanswered: 5, 6, 9.
    TransferFileStatus getSentStatus() const { return m_kind->sentStatus; }

private:
    const FileOperationKind *m_kind;
};

// An operation whose local action is one call on the file's task; a cancel that reached the
// task has cancelled the file.
class FileTaskCallOperate : public TaskOperate
{
public:
    using Action = void (Task::*)();

    FileTaskCallOperate(const FileOperationKind &kind, Action action);
    void operate(FileOperateTask &task) override;
    bool cancelledFile() const override { return m_cancelled; }

private:
    Action m_action;
    bool m_cancelled = false;
};

// Nothing moves until the receiver says where it stands.
class SenderResumeTaskOperate : public TaskOperate
{
public:
    explicit SenderResumeTaskOperate(const FileOperationKind &kind);
    void operate(FileOperateTask &task) override;
    TransferFileResult reciveAck(FileOperateTask &task, const AckInfo &ack) override;
};

// Pauses first, and cancels once the peer has been told: a peer that never answers must not
// keep the file (and its resume file) for ever.
class SenderCancelTaskOperate : public TaskOperate
{
public:
    explicit SenderCancelTaskOperate(const FileOperationKind &kind);
    void operate(FileOperateTask &task) override;
    TransferFileResult reciveAck(FileOperateTask &task, const AckInfo &ack) override;
    void onRequestWritten(FileOperateTask &task) override;
    void onOperationEnd(FileOperateTask &task) override;
    bool cancelledFile() const override { return m_cancelled; }

private:
    void cancelFile(FileOperateTask &task);

    bool m_cancelled = false;
};

} // namespace Nearfield
