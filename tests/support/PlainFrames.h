#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"

#include <QByteArray>
#include <QDataStream>

// A plain message frame as this library sends it.
inline QByteArray messageFrame(qint64 taskId, const QByteArray &payload)
{
    using namespace Nearfield;
    AdaptDataPackage body;
    body.setAdaptType(AdaptType::Message);
    body.setData(payload);
    QByteArray bodyBytes;
    QDataStream bodyStream(&bodyBytes, QIODevice::WriteOnly);
    body.write(bodyStream);

    NearfieldPackage package;
    package.setHeaderType(ProtocolType::Common);
    package.setTaskId(taskId);
    package.setEncrypted(false);
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    package.writeHeader(stream, bodyBytes.size());
    return frame + bodyBytes;
}
