#include "discover/SsdpServiceStrategy_p.h"

#include "discover/DiscoverKeys_p.h"
#include "discover/DiscoverAddress_p.h"
#include "discover/DiscoverText_p.h"
#include "discover/DiscoverTimings_p.h"
#include "discover/ShareDataManager_p.h"
#include "discover/ShareSimpleUdp_p.h"
#include "discover/SsdpMuliticast_p.h"
#include "discover/SsdpParser_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Discover {

SsdpServiceStrategy::SsdpServiceStrategy()
    : DiscoverServiceStrategy(1)
{
}

SsdpServiceStrategy::~SsdpServiceStrategy() = default;

void SsdpServiceStrategy::initStrategy()
{
    builder = std::make_unique<SsdpMuliticast>();
    socket = ShareDataManager::instance()->getShareSimpleUdp(ssdpMulticastKey());
    connect(socket.get(), &ShareSimpleUdp::processWithSsdpPackage, this, &SsdpServiceStrategy::onMulticastData);
    DISCOVER_LOG(QStringLiteral("ssdp service init"));
}

void SsdpServiceStrategy::onMulticastData(QByteArray datagram, QHostAddress sender, ushort senderPort)
{
    if (builder)
        handleSearchRequest(datagram, sender, senderPort);
}

void SsdpServiceStrategy::announceAlive()
{
    if (!builder || !socket)
        return;
    const QByteArray message = builder->buildAnnouncement(SsdpAnnouncementAlive, getServiceInfo());
    if (!message.isEmpty())
        socket->writeDatagram(message, Keys::SsdpGroup, kSsdpPort);
}

void SsdpServiceStrategy::quit()
{
    if (builder && socket) {
        const QByteArray message = builder->buildAnnouncement(SsdpAnnouncementByebye, getServiceInfo());
        if (!message.isEmpty())
            socket->writeDatagram(message, Keys::SsdpGroup, kSsdpPort);
    }
    builder.reset();
    DISCOVER_LOG(QStringLiteral("ssdp service quit"));
}

void SsdpServiceStrategy::handleSearchRequest(const QByteArray &datagram, const QHostAddress &sender, ushort senderPort)
{
    Q_UNUSED(senderPort)
    const QStringList lines = ssdpMessageLines(datagram);
    if (lines.isEmpty() || !ssdpIsMessageKind(lines, SsdpMessageMSearch))
        return;
    if (!ssdpHeaderValue(lines, QStringLiteral("man: ")).startsWith(Keys::SsdpDiscover))
        return;
    if (!ssdpMatchTarget(lines, getServiceInfo().serviceName, Keys::SsdpSearchTargetPrefix))
        return;
    if (!answerLimit.allow(plainAddressText(sender), DiscoverTimings::nowMs(), QStringLiteral("200 OK answers")))
        return;
    respond(sender, kSsdpAnswerPort);
}

void SsdpServiceStrategy::respond(const QHostAddress &address, ushort port)
{
    if (!builder || !socket)
        return;
    const QByteArray message = builder->buildAnnouncement(SsdpAnnouncementResponse, getServiceInfo());
    if (message.isEmpty())
        return;
    socket->writeDatagram(message, address, port);
    DISCOVER_LOG(QStringLiteral("noitfy respond to ip = %1, port = %2").arg(address.toString()).arg(port));
    reportClient(plainAddressText(address));
}

} // namespace Discover
