#pragma once

#include "nearfield/core/AdaptType_p.h"
#include "nearfield/core/NearfieldEnums.h"

namespace Nearfield {

// What one kind of operation on a file in transfer (cancel, pause, resume) is on the wire and
// to the host. Described once here; the operation tasks, the answers to a peer's request and
// the code tables read it, so a kind is added in one place.
struct FileOperationKind
{
    // The request's body type.
    AdaptType bodyType;
    // Reported when the host's operation starts.
    TransferFileStatus requestedStatus;
    // Reported once the request is written, again when it was not or went unanswered, and by
    // the side that answers a peer's request.
    TransferFileStatus sentStatus;
    // The operation's name in logs and in the host's words.
    const char *name;
};

inline constexpr FileOperationKind fileOperationKinds[] = {
    {AdaptType::StreamCancel, FileCancelRequested, FileCancelSent, "cancel"},
    {AdaptType::StreamPause, FilePauseRequested, FilePauseSent, "pause"},
    {AdaptType::StreamContinue, FileResumeRequested, FileResumeSent, "resume"},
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
