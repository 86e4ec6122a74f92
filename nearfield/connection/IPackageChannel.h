#pragma once

#include <QtGlobal>

#include <memory>

namespace Nearfield {

class AdaptDataPackage;

// What the connect handler needs of its channel to send a ping: a package id and the way
// into the send queue. The channel implements it; tests give a fake.
class IPackageChannel
{
public:
    virtual ~IPackageChannel() = default;

    // The next id of the channel's id source; 0 when it has none.
    virtual qint64 newTaskId() = 0;
    // Queues one package of that header type; dropped when the channel is not connected.
    virtual void addtoQueue(qint32 headerType, const std::shared_ptr<AdaptDataPackage> &adapt) = 0;
};

} // namespace Nearfield
