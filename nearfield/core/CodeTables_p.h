#pragma once

namespace Nearfield {

// TransferFileResult to the AckRespondCode carried in acknowledgements; 1998 when unlisted.
int resultToAckCode(int result);
// The reverse; -1 when unlisted.
int ackCodeToResult(int code);
// Body type of an operation package to the TransferFileStatus reported for it; -1 otherwise.
int operateTypeToStatus(int bodyType);
// Send order of a package priority: smaller goes first.
int priorityToOrder(int priority);

} // namespace Nearfield
