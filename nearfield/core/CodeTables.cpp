#include "nearfield/core/CodeTables_p.h"

#include "nearfield/core/AdaptType_p.h"
#include "nearfield/core/FileOperationKind_p.h"
#include "nearfield/core/NearfieldEnums.h"

#include <climits>
#include <map>

namespace Nearfield {

namespace {
// Ordered by result, so the reverse lookup finds the smallest result first (codes are unique).
const std::map<int, int> &ackTable()
{
    static const std::map<int, int> table = {
        {FileResultUnset, AckGenericError},  {FileSuccess, AckSuccess},
        {FileConfigParseFailed, AckConfigParseError}, {FileMissing, AckFileError},
        {FileWriteFailed, AckBlockWriteError}, {FileMismatch, AckFileMismatch},
        {FileResult20, AckCode1010}, {FilePeerBusy, AckCode1008}, {FileShortRead, AckShortRead},
    };
    return table;
}
} // namespace

int resultToAckCode(int result)
{
    const auto it = ackTable().find(result);
    return it == ackTable().end() ? AckGenericError : it->second;
}

int ackCodeToResult(int code)
{
    for (const auto &entry : ackTable()) {
        if (entry.second == code)
            return entry.first;
    }
    return FileResultUnset;
}

int operateTypeToStatus(int bodyType)
{
    const FileOperationKind *kind = fileOperationKindOf(adaptTypeFromWire(bodyType));
    return kind ? kind->sentStatus : FileStatusUnset;
}

int priorityToOrder(int priority)
{
    switch (priority) {
    case -1: // Immediate: never queued
        return INT_MIN;
    case 0: // Control: ahead of everything queued
        return INT_MIN + 10;
    case 1: // Reply
        return 5;
    case 2: // Request
        return 10;
    case 3: // Block
        return 15;
    default:
        return 0;
    }
}

} // namespace Nearfield
