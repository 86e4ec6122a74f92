#pragma once

#include "nearfield/core/FileOperationKind_p.h"

#include <memory>

namespace Nearfield {

class AdaptDataPackage;
class CommonBodyHandlers;
class ConnectChannel;
class TaskOperate;

// What each kind of operation on a file does on this host: the host's own operation on the
// sending and on the receiving side, and the answer to a peer's request of the kind.
struct FileOperation
{
    const FileOperationKind *kind;
    std::shared_ptr<TaskOperate> (*forSender)(const FileOperationKind &kind);
    std::shared_ptr<TaskOperate> (*forReceiver)(const FileOperationKind &kind);
    void (*answerPeer)(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                       const std::shared_ptr<AdaptDataPackage> &body);
};

// The table of FileOperation, one row per FileOperationKind.
class FileOperations
{
public:
    // The row of the body type; null for a body that is no operation.
    static const FileOperation *find(AdaptType bodyType);
    // The host's operation of the kind for its side of the file; empty for a body that is no
    // operation.
    static std::shared_ptr<TaskOperate> makeTaskOperate(AdaptType bodyType, bool isSender);
    // Every kind's answer to a peer's request.
    static void registerAnswers(CommonBodyHandlers &handlers);
};

} // namespace Nearfield
