#pragma once

#include <discover/DiscoverCallbacks.h>

#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace Discover {

class DiscoverSearch;

// The table of running searches. Lives on the controller's thread, where the host's search
// callbacks run; its start and stop run on the discovery thread.
class DiscoverSearchProvider : public QObject
{
    Q_OBJECT
public:
    DiscoverSearchProvider();
    ~DiscoverSearchProvider() override;

    void startSearch(quint64 id, const DiscoverSearchInfo &info, const DiscoverSearchCallback &callback);
    void stopSearch(quint64 id);
    // Discovery thread, at shutdown: stops (when asked) and destroys every search there.
    void clearAll(bool stopFirst);

    // From the moment the host lets the controller go, no callback runs any more.
    void close() { m_closed = true; }

public Q_SLOTS:
    void onDiscoverService(qulonglong type, Discover::FindDiscoverServiceInfo info, bool changed);

private:
    struct DiscoverSearchItem
    {
        DiscoverSearchInfo info;
        quint64 id = 0;
        DiscoverSearchCallback callback;
        std::shared_ptr<DiscoverSearch> search;
    };

    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    std::map<quint64, DiscoverSearchItem> searches;
};

} // namespace Discover
