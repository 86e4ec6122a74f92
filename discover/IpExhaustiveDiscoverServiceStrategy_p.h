#pragma once

#include "discover/DiscoverRateLimit_p.h"
#include "discover/DiscoverServiceStrategy_p.h"
#include "discover/DiscoverUdpPackage_p.h"
#include "discover/TimeoutHandleComponent_p.h"

#include <QHostAddress>
#include <QMap>

#include <json/value.h>

#include <functional>
#include <memory>

namespace Discover {

class ShareSimpleUdp;

// {"service", "protocol", "ip", "port", "uuid"} of the record.
Json::Value buildServiceJson(const DiscoverServiceInfo &info);

// The service side of the IP-exhaustive method: answers requests for its name on port 30036,
// keeps the requesters as clients, sends them keep-alives and says goodbye to them.
// A requester's address is unproven until it answers something we sent there (a keep-alive
// answer with our uuid): until then its answers carry no data items, it gets no keep-alives
// or goodbye, and it is not reported to the host. Answers are rate-limited per source and in
// all (DiscoverRateLimit).
class IpExhaustiveDiscoverServiceStrategy : public DiscoverServiceStrategy,
                                            public TimeoutHandleComponent<IpExhaustiveDiscoverServiceStrategy>
{
    Q_OBJECT
public:
    IpExhaustiveDiscoverServiceStrategy();
    ~IpExhaustiveDiscoverServiceStrategy() override;

    void initStrategy() override;
    void start() override {}
    void quit() override;
    void notify() override { keepAliveClients(); }
    bool needNotify() override { return true; }
    QString typeName() override { return QStringLiteral("IpExhaustive"); }

    // requestBytes: the size of the request's datagram, which bounds an unproven answer.
    void handleRequest(const QByteArray &payload, const QHostAddress &sender, ushort senderPort, int requestBytes = 0);
    void respond(const QHostAddress &sender, ushort senderPort, int requestBytes = 0);
    void addClient(const QHostAddress &client);
    static bool isClientTimeout(IpExhaustiveDiscoverServiceStrategy *strategy);
    void keepAliveClients();
    void handleClientKeepaliveRespond(const QByteArray &payload, const QString &sender);
    QByteArray buildKeepAlivePackage() const;

    // Sends one datagram to port 30036 of an address; a test replaces it to see what leaves.
    using DatagramSender = std::function<void(const QByteArray &datagram, const QHostAddress &to)>;
    void setDatagramSender(DatagramSender sender) { datagramSender = std::move(sender); }

    int clientCount() const { return clients.size(); }
    bool hasClient(const QString &address) const { return clients.contains(address); }
    bool isClientWaiting(const QString &address) const { return clients.value(address).waiting; }
    bool isClientProven(const QString &address) const { return clients.value(address).proven; }
    // The respond without data items that an unproven requester gets.
    QByteArray buildShortRespondPackage() const;

public Q_SLOTS:
    void onProcessUdpPackage(Discover::DiscoverUdpPackage package, QHostAddress sender, ushort senderPort);

private:
    struct ClientState
    {
        qint64 keepAliveSentMs = -1; // when the unanswered keep-alive left; -1: none outstanding
        bool waiting = false;
        bool proven = false;
        qint64 requestMs = 0; // its last request; an unproven client lasts the answer time-out
    };

    QByteArray buildRespondPackage(bool withData) const;
    void send(const QByteArray &datagram, const QHostAddress &to);
    bool evictUnprovenClient();

    QMap<QString, ClientState> clients;
    std::shared_ptr<ShareSimpleUdp> socket;
    bool capReported = false;
    bool oversizeReported = false;
    DiscoverRateLimit unprovenAnswers;
    DiscoverRateLimit provenAnswers;
    DatagramSender datagramSender;
};

} // namespace Discover
