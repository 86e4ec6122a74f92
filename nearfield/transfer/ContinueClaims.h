#pragma once

#include "nearfield/core/TransferSizes_p.h"
#include "platform/zentrix/KSingleton.h"

#include <QHash>
#include <QString>

#include <map>
#include <memory>

namespace Nearfield {

class ConnectChannel;

// Which resume record is being continued right now, process-wide, and how many continues of
// each record every connection has run. A record taken up twice at once would have two
// writers on one partial file, or the file streamed twice; a peer that asks again and again
// on one connection would have the whole file re-sent each time. Main thread only; reached
// through the host's registry.
class ContinueClaims : public zentrix::KSingleton
{
    Q_OBJECT
public:
    // Continues of one record a connection may run, one after the other. A genuine
    // interruption comes back on a new connection, which starts afresh.
    static constexpr int maxContinuesPerConnection = Counts::ContinuesPerConnection;

    static ContinueClaims *instance();

    // While the returned token lives, the record is its holder's; empty when another holder
    // has it. The token gives it back when released, whoever releases it last.
    std::shared_ptr<void> claim(const QString &recordPath);
    bool isClaimed(const QString &recordPath) const;
    // Counts one more continue of the record on the connection; false, counting nothing, once
    // it has run maxContinuesPerConnection of them.
    bool countContinue(const std::shared_ptr<ConnectChannel> &channel, const QString &recordPath);

private:
    ContinueClaims() = default;
    void release(const QString &key);

    QHash<QString, int> m_claimed;
    // By connection, forgotten once the connection has gone.
    std::map<std::weak_ptr<ConnectChannel>, QHash<QString, int>, std::owner_less<std::weak_ptr<ConnectChannel>>>
        m_counts;
};

} // namespace Nearfield
