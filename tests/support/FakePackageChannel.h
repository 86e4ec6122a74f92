#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/IPackageChannel.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// A channel that only records what the connect handler queues; ids count up from 101.
class FakePackageChannel : public Nearfield::IPackageChannel
{
public:
    qint64 newTaskId() override { return ++lastId; }
    void addtoQueue(qint32 headerType, const std::shared_ptr<Nearfield::AdaptDataPackage> &adapt) override
    {
        queued.push_back({headerType, adapt});
        if (onQueued)
            onQueued(headerType, adapt);
    }

    qint64 lastId = 100;
    std::vector<std::pair<qint32, std::shared_ptr<Nearfield::AdaptDataPackage>>> queued;
    std::function<void(qint32, const std::shared_ptr<Nearfield::AdaptDataPackage> &)> onQueued;
};
