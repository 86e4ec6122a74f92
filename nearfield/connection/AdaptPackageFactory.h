#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldProtocol.h"

#include <QByteArray>

#include <memory>

class QDataStream;

namespace Nearfield {

// Builds the body class that a received package's header type and body type call for.
class AdaptPackageFactory
{
public:
    struct Result
    {
        AdaptType type = AdaptType::None; // as read, normalised
        std::shared_ptr<AdaptDataPackage> body; // empty: no body, or an unusable one
    };

    // The stream must hold exactly the body's bytes (deciphered when it was enciphered). The
    // payload of a file block goes into one of blockBuffers when they are given.
    static Result createAdaptPackage(ProtocolType headerType, QDataStream &stream,
                                     BufferPool *blockBuffers = nullptr);
    static Result createAdaptPackage(ProtocolType headerType, const QByteArray &body,
                                     BufferPool *blockBuffers = nullptr);
};

} // namespace Nearfield
