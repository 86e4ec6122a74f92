#pragma once

#include <nearfield/core/IMeridelHandlerDelegate.h>

namespace Nearfield {

// Chooses where an incoming file is saved. Registered as "ReceiveFileHandler".
class NEARFIELD_EXPORT IReceiveFileHandlerDeletgate : public IMeridelHandlerDelegate
{
public:
    IReceiveFileHandlerDeletgate() = default;
    IReceiveFileHandlerDeletgate(const IReceiveFileHandlerDeletgate &) = default;
    IReceiveFileHandlerDeletgate(IReceiveFileHandlerDeletgate &&) = default;
    IReceiveFileHandlerDeletgate &operator=(const IReceiveFileHandlerDeletgate &) = default;
    IReceiveFileHandlerDeletgate &operator=(IReceiveFileHandlerDeletgate &&) = default;
    ~IReceiveFileHandlerDeletgate() override;

    QString getName() const override;

    // An absolute path replaces the incoming file's path; anything else is ignored.
    virtual QString savePath(const QString &eventData) = 0;
};

} // namespace Nearfield
