#pragma once

#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QByteArray>
#include <QString>

namespace Nearfield {

class FileDataImpl;

// Reads a peer's file request (body type 3): bytes in, the request's data or why it is refused.
// Refused: a body that is no JSON object (a lone surrogate in an escape makes it none), a
// record without the members a download needs (file id, owner id, length, name) or with one of
// the wrong kind, and strings that would take more than maxStringBytes in the resume record.
class FileRequestReader
{
public:
    // The owner id, file id, digest, name and event data together, as the resume record
    // stores them: each control character takes its six-byte escape there.
    static constexpr qint64 maxStringBytes = Sizes::RequestStringsBytes;

    // FileSuccess with data filled; FilePeerInfoUnreadable otherwise, data then not to be used.
    static TransferFileResult read(const QByteArray &body, FileDataImpl *data);
    // Bytes of the text as a JSON string at most, without its quotes.
    static qint64 storedSize(const QString &text);
};

} // namespace Nearfield
