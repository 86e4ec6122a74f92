#pragma once

#include "discover/DiscoverSearchStrategy_p.h"
#include "discover/DiscoverServiceStrategy_p.h"

namespace Discover {

// The Bluetooth method can be asked for and does nothing: there is no Bluetooth stack here.
class BluetoothServiceStrategy : public DiscoverServiceStrategy
{
    Q_OBJECT
public:
    BluetoothServiceStrategy()
        : DiscoverServiceStrategy(2)
    {
    }
    void initStrategy() override {}
    void start() override {}
    void quit() override {}
    void notify() override {}
    // False, as notify() has nothing to send.
    bool needNotify() override { return false; }
    QString typeName() override { return QStringLiteral("bluetooth"); }
};

class BlueToothSearchStrategy : public DiscoverSearchStrategy
{
    Q_OBJECT
public:
    BlueToothSearchStrategy()
        : DiscoverSearchStrategy(2)
    {
    }
    void initStrategy() override {}
    void search() override {}
    void stop() override {}
    // search() is empty and keeps no state, so running it again would gain nothing.
    bool canRepeatSearch() override { return false; }
    bool needKeepAlive() override { return true; }
};

} // namespace Discover
