#include "nearfield/transfer/FileOperations.h"

#include "nearfield/connection/CommonBodyHandlers.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"
#include "nearfield/transfer/TaskOperate.h"

namespace Nearfield {

namespace {

template<void (Task::*action)()>
std::shared_ptr<TaskOperate> callOnFileTask(const FileOperationKind &kind)
{
    return std::make_shared<FileTaskCallOperate>(kind, action);
}

template<typename Operate>
std::shared_ptr<TaskOperate> make(const FileOperationKind &kind)
{
    return std::make_shared<Operate>(kind);
}

constexpr FileOperation operations[] = {
    {fileOperationKindOf(AdaptType::StreamCancel), &make<SenderCancelTaskOperate>, &callOnFileTask<&Task::cancel>,
     &ReceivingTaskHandler::handleStreamCancel},
    {fileOperationKindOf(AdaptType::StreamPause), &callOnFileTask<&Task::pause>, &callOnFileTask<&Task::pause>,
     &ReceivingTaskHandler::handleStreamPause},
    {fileOperationKindOf(AdaptType::StreamContinue), &make<SenderResumeTaskOperate>, &callOnFileTask<&Task::resume>,
     &ReceivingTaskHandler::handleStreamContinue},
};

static_assert(std::size(operations) == std::size(fileOperationKinds), "one row for every kind of operation");

} // namespace

const FileOperation *FileOperations::find(AdaptType bodyType)
{
    for (const FileOperation &operation : operations) {
        if (operation.kind && operation.kind->bodyType == bodyType)
            return &operation;
    }
    return nullptr;
}

std::shared_ptr<TaskOperate> FileOperations::makeTaskOperate(AdaptType bodyType, bool isSender)
{
    const FileOperation *operation = find(bodyType);
    if (!operation)
        return {};
    return isSender ? operation->forSender(*operation->kind) : operation->forReceiver(*operation->kind);
}

void FileOperations::registerAnswers(CommonBodyHandlers &handlers)
{
    for (const FileOperation &operation : operations) {
        if (operation.kind)
            handlers.registerHandler(operation.kind->bodyType, operation.answerPeer);
    }
}

} // namespace Nearfield
