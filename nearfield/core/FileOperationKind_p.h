#pragma once

#include "nearfield/core/AdaptType_p.h"
#include "nearfield/core/NearfieldEnums.h"

namespace Nearfield {

// What one kind of operation on a file in transfer (cancel, pause, resume) is on the wire and
// to the host, described once: the operation tasks, the answers to a peer's request and the
// code tables read it, and transfer's FileOperations adds what the kind does on each side.
struct FileOperationKind
{
    // The request's body type.
    AdaptType bodyType;
    // Reported when the host's operation starts.
    TransferFileStatus requestedStatus;
    // Reported once the request is written, again when it was not or went unanswered, and by
    // the side that answers a peer's request.
    TransferFileStatus sentStatus;
};

inline constexpr FileOperationKind fileOperationKinds[] = {
    {AdaptType::StreamCancel, FileCancelRequested, FileCancelSent},
    {AdaptType::StreamPause, FilePauseRequested, FilePauseSent},
    {AdaptType::StreamContinue, FileResumeRequested, FileResumeSent},
};

// The kind whose request has the body type; null for any other body.
constexpr const FileOperationKind *fileOperationKindOf(AdaptType bodyType)
{
    for (const FileOperationKind &kind : fileOperationKinds) {
        if (kind.bodyType == bodyType)
            return &kind;
    }
    return nullptr;
}

} // namespace Nearfield
