#pragma once

#include "discover/DiscoverFactory_p.h"
#include "discover/DiscoverSearchStrategy_p.h"
#include "discover/DiscoverServiceStrategy_p.h"
#include "discover/DiscoverTimings_p.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

#include <atomic>

// Strategies without sockets for the type bits 16 and 32, which no real method uses: a test
// makes them report what it wants.
class FakeSearchStrategy : public Discover::DiscoverSearchStrategy
{
    Q_OBJECT
public:
    explicit FakeSearchStrategy(quint64 type)
        : DiscoverSearchStrategy(type)
    {
    }
    void initStrategy() override {}
    // A search of the "echo" service finds one at once: uuid "echo-<type>", state 2.
    void search() override
    {
        ++searches;
        if (getSearchInfo().serviceName == QLatin1String("echo")) {
            Discover::FindDiscoverServiceInfo found;
            found.serviceName = QStringLiteral("echo");
            found.uuid = QStringLiteral("echo-%1").arg(type);
            found.ip = QStringLiteral("10.0.0.%1").arg(type);
            found.port = 4000;
            found.state = 2;
            updateServiceKeepAlive(false, found);
        }
    }
    void stop() override { ++stops; }
    bool canRepeatSearch() override { return true; }
    bool needKeepAlive() override { return true; }

    int searches = 0;
    int stops = 0;
};

// Reports a client at its start.
class FakeServiceStrategy : public Discover::DiscoverServiceStrategy
{
    Q_OBJECT
public:
    explicit FakeServiceStrategy(quint64 type)
        : DiscoverServiceStrategy(type)
    {
    }
    void initStrategy() override {}
    void start() override { reportClient(QStringLiteral("10.0.0.99")); }
    void quit() override {}
    void notify() override { ++notifies; }
    bool needNotify() override { return true; }
    QString typeName() override { return QStringLiteral("fake%1").arg(type); }

    int notifies = 0;
};

inline void registerFakeStrategies()
{
    Discover::DiscoverFactory *factory = Discover::DiscoverFactory::instance();
    for (const qint32 type : {16, 32}) {
        factory->registerSearchCreator(type, [type] { return std::make_unique<FakeSearchStrategy>(type); });
        factory->registerServiceCreator(type, [type] { return std::make_unique<FakeServiceStrategy>(type); });
    }
}

// A clock the test moves by hand.
struct FakeDiscoverClock
{
    static inline std::atomic<qint64> nowMs{0};
    static qint64 read() { return nowMs.load(); }
    FakeDiscoverClock()
    {
        nowMs = 0;
        Discover::DiscoverTimings::clock = &FakeDiscoverClock::read;
    }
    ~FakeDiscoverClock() { Discover::DiscoverTimings::clock = &Discover::DiscoverTimings::steadyClockMs; }
    FakeDiscoverClock(const FakeDiscoverClock &) = delete;
    FakeDiscoverClock &operator=(const FakeDiscoverClock &) = delete;
};

// The data-item key pair every device of a test deployment shares, as settings (a host
// process reads them from its input) and set in this process.
inline QMap<QString, QVariant> discoverDataKeySettings()
{
    return {{Nearfield::Keys::DiscoverDataKey, QByteArrayLiteral("k0123456789abcdef0123456789abcde")},
            {Nearfield::Keys::DiscoverDataIv, QByteArrayLiteral("i0123456789abcde")}};
}
inline void setDiscoverDataKeys()
{
    Nearfield::NearDataCacheManager::instance()->setData(discoverDataKeySettings());
}

// The word after name in a report line ("found state 2 changed 1 ... address A port P").
inline QString reportField(const QString &line, const QString &name)
{
    const QStringList words = line.split(QLatin1Char(' '));
    const int at = words.indexOf(name);
    return at >= 0 ? words.value(at + 1) : QString();
}
