#include "discover/SsdpSearchStrategy_p.h"

#include "discover/DiscoverKeys_p.h"
#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverSearch_p.h"
#include "discover/DiscoverTimings_p.h"
#include "discover/ShareDataManager_p.h"
#include "discover/ShareSimpleUdp_p.h"
#include "discover/SsdpMuliticast_p.h"
#include "discover/SsdpParser_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

SsdpSearchStrategy::SsdpSearchStrategy()
    : DiscoverSearchStrategy(1)
{
}

SsdpSearchStrategy::~SsdpSearchStrategy() = default;

void SsdpSearchStrategy::initStrategy()
{
    ShareDataManager *sockets = ShareDataManager::instance();
    answerSocket = sockets->getShareSimpleUdp(ssdpAnswerKey());
    multicastSocket = sockets->getShareSimpleUdp(ssdpMulticastKey());
    builder = std::make_unique<SsdpMuliticast>();
    connect(multicastSocket.get(), &ShareSimpleUdp::processWithSsdpPackage, this, &SsdpSearchStrategy::onMulticastDataReady);
    connect(answerSocket.get(), &ShareSimpleUdp::processWithSsdpPackage, this, &SsdpSearchStrategy::onDataReady);
    DISCOVER_LOG(QStringLiteral("init ssdp search"));
}

void SsdpSearchStrategy::search()
{
    if (!builder || !answerSocket)
        return;
    const QByteArray message = builder->buildRequest(SsdpRequestMSearch, getSearchInfo());
    if (message.isEmpty())
        return;
    answerSocket->writeDatagram(message, Keys::SsdpGroup, kSsdpPort);
    lastSearchMs = DiscoverTimings::nowMs();
}

void SsdpSearchStrategy::stop()
{
    if (multicastSocket)
        disconnect(multicastSocket.get(), nullptr, this, nullptr);
    if (answerSocket)
        disconnect(answerSocket.get(), nullptr, this, nullptr);
}

void SsdpSearchStrategy::onDataReady(QByteArray datagram, QHostAddress sender, ushort senderPort)
{
    Q_UNUSED(senderPort)
    DiscoverSearch *search = owner.data();
    if (!builder || !search || !search->isStarted()) {
        DISCOVER_LOG(QStringLiteral("search is stop"));
        return;
    }
    const QStringList lines = ssdpMessageLines(datagram);
    // An answer to our own M-SEARCH, at the port we asked from: the service was seen answering.
    const bool answersOurs = lastSearchMs >= 0 && DiscoverTimings::nowMs() - lastSearchMs <= DiscoverTimings::answerWaitMs.load();
    if (ssdpIsMessageKind(lines, SsdpMessageAnswer))
        handleRespond(search, lines, ReportOrigin{plainAddressText(sender), answersOurs});
    else
        DISCOVER_LOG(QStringLiteral("no handle operate"));
}

void SsdpSearchStrategy::onMulticastDataReady(QByteArray datagram, QHostAddress sender, ushort senderPort)
{
    Q_UNUSED(senderPort)
    DiscoverSearch *search = owner.data();
    if (!builder || !search || !search->isStarted())
        return;
    const QStringList lines = ssdpMessageLines(datagram);
    if (ssdpIsMessageKind(lines, SsdpMessageNotify))
        handleNotify(search, lines, sender);
    else if (ssdpIsMessageKind(lines, SsdpMessageAnswer))
        handleRespond(search, lines, ReportOrigin{plainAddressText(sender), false});
}

void SsdpSearchStrategy::handleNotify(DiscoverSearch *search, const QStringList &lines, const QHostAddress &sender)
{
    if (!ssdpMatchTarget(lines, getSearchInfo().serviceName, Keys::SsdpNotificationTargetPrefix))
        return;
    const ReportOrigin origin{plainAddressText(sender), false};
    if (ssdpMatchNts(lines, Keys::SsdpAlive)) {
        FindDiscoverServiceInfo report;
        if (findKnownService(search, lines, &report)) {
            if (!isFromFoundAddress(report.uuid, origin))
                return;
            report.state = 3;
            QString address;
            quint16 port = 0;
            if (ssdpReadLocation(lines, &address, &port) && (address != report.ip || port != report.port)) {
                // Only the service itself may move its address: a third party could otherwise
                // redirect a known uuid wherever it likes.
                if (address == plainAddressText(sender)) {
                    report.ip = address;
                    report.port = port;
                } else {
                    DISCOVER_LOG(QStringLiteral("notify of uuid = %1 names address %2 but came from %3: move ignored")
                                     .arg(escapedForLog(report.uuid), escapedForLog(address), plainAddressText(sender)));
                }
            }
            updateServiceKeepAlive(true, report, origin);
        } else if (searchReplyLimit.allow(origin.address, DiscoverTimings::nowMs(), QStringLiteral("searches for unknown notifies"))) {
            this->search();
            DISCOVER_LOG(QStringLiteral("handle time out search"));
        }
    } else if (ssdpMatchNts(lines, Keys::SsdpByebye)) {
        handleByebye(search, lines, origin);
    }
}

void SsdpSearchStrategy::handleRespond(DiscoverSearch *search, const QStringList &lines, const ReportOrigin &origin)
{
    if (!ssdpMatchTarget(lines, getSearchInfo().serviceName, Keys::SsdpSearchTargetPrefix)) {
        DISCOVER_LOG(QStringLiteral("is no target service"));
        return;
    }
    FindDiscoverServiceInfo report;
    if (findKnownService(search, lines, &report)) {
        DISCOVER_LOG(QStringLiteral("ready request yet"));
        report.state = 3;
        updateServiceKeepAlive(true, report, origin);
        // A later answer to our M-SEARCH confirms a service first heard unasked.
        if (origin.confirmed && isFromFoundAddress(report.uuid, origin))
            search->confirm(report.uuid);
        return;
    }
    ssdpReadServiceInfo(lines, 0, &report);
    DISCOVER_LOG(QStringLiteral("discover service = %1 online, uuid = %2").arg(escapedForLog(report.serviceName), escapedForLog(report.uuid)));
    report.state = 2;
    updateServiceKeepAlive(false, report, origin);
}

void SsdpSearchStrategy::handleByebye(DiscoverSearch *search, const QStringList &lines, const ReportOrigin &origin)
{
    if (!findKnownService(search, lines, nullptr)) {
        DISCOVER_LOG(QStringLiteral("no listen service bye byte"));
        return;
    }
    FindDiscoverServiceInfo report;
    ssdpReadServiceInfo(lines, 1, &report);
    DISCOVER_LOG(QStringLiteral("receive service = %1 bye bye, uuid = %2").arg(escapedForLog(report.serviceName), escapedForLog(report.uuid)));
    report.state = 0;
    updateServiceKeepAlive(false, report, origin);
}

bool SsdpSearchStrategy::findKnownService(DiscoverSearch *search, const QStringList &lines, FindDiscoverServiceInfo *output)
{
    const QString usn = ssdpHeaderValue(lines, Keys::SsdpUniqueNamePrefix);
    if (usn.isEmpty())
        return true;
    if (search && search->hasService(usn, 1)) {
        if (output)
            *output = search->findService(usn);
        return true;
    }
    return false;
}

} // namespace Discover
