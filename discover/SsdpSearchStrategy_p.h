#pragma once

#include "discover/DiscoverRateLimit_p.h"
#include "discover/DiscoverSearchStrategy_p.h"

#include <QHostAddress>
#include <QStringList>

#include <memory>

namespace Discover {

class ShareSimpleUdp;
class SsdpMuliticast;

// The search side of SSDP: M-SEARCH to the group from port 30037, 200 OK answers there,
// NOTIFY alive and byebye on the group.
class SsdpSearchStrategy : public DiscoverSearchStrategy
{
    Q_OBJECT
public:
    SsdpSearchStrategy();
    ~SsdpSearchStrategy() override;

    void initStrategy() override;
    void search() override;
    void stop() override;
    bool canRepeatSearch() override { return true; }
    bool needKeepAlive() override { return true; }

    void handleRespond(DiscoverSearch *search, const QStringList &lines, const ReportOrigin &origin = ReportOrigin());
    void handleByebye(DiscoverSearch *search, const QStringList &lines, const ReportOrigin &origin = ReportOrigin());
    static bool findKnownService(DiscoverSearch *search, const QStringList &lines, FindDiscoverServiceInfo *output);

public Q_SLOTS:
    void onDataReady(QByteArray datagram, QHostAddress sender, ushort senderPort);
    void onMulticastDataReady(QByteArray datagram, QHostAddress sender, ushort senderPort);

private:
    void handleNotify(DiscoverSearch *search, const QStringList &lines, const QHostAddress &sender);

    std::shared_ptr<ShareSimpleUdp> answerSocket;
    std::shared_ptr<ShareSimpleUdp> multicastSocket;
    std::unique_ptr<SsdpMuliticast> builder;
    DiscoverRateLimit searchReplyLimit;
    qint64 lastSearchMs = -1;
};

} // namespace Discover
