#pragma once

#include "discover/DiscoverRateLimit_p.h"
#include "discover/DiscoverServiceStrategy_p.h"

#include <QHostAddress>

#include <memory>

namespace Discover {

class ShareSimpleUdp;
class SsdpMuliticast;

// The service side of SSDP: NOTIFY alive on start and on every notify tick, a 200 OK to each
// M-SEARCH for its name (on the searcher's port 30037), NOTIFY byebye when it quits.
class SsdpServiceStrategy : public DiscoverServiceStrategy
{
    Q_OBJECT
public:
    SsdpServiceStrategy();
    ~SsdpServiceStrategy() override;

    void initStrategy() override;
    void start() override { announceAlive(); }
    void quit() override;
    void notify() override { announceAlive(); }
    bool needNotify() override { return true; }
    QString typeName() override { return QStringLiteral("ssdp"); }

    void handleSearchRequest(const QByteArray &datagram, const QHostAddress &sender, ushort senderPort);
    void respond(const QHostAddress &address, ushort port);

private Q_SLOTS:
    void onMulticastData(QByteArray datagram, QHostAddress sender, ushort senderPort);

private:
    void announceAlive();

    std::unique_ptr<SsdpMuliticast> builder;
    std::shared_ptr<ShareSimpleUdp> socket;
    DiscoverRateLimit answerLimit;
};

} // namespace Discover
