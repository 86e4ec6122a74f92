#pragma once

#include "discover/DiscoverServiceStrategy_p.h"
#include "discover/DiscoverUdpPackage_p.h"
#include "discover/TimeoutHandleComponent_p.h"

#include <QHostAddress>
#include <QMap>

#include <json/value.h>

#include <memory>

namespace Discover {

class ShareSimpleUdp;

// {"service", "protocol", "ip", "port", "uuid"} of the record.
Json::Value buildServiceJson(const DiscoverServiceInfo &info);

// The service side of the IP-exhaustive method: answers requests for its name on port 30036,
// keeps the requesters as clients, sends them keep-alives and says goodbye to them.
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

    void handleRequest(const QByteArray &payload, const QHostAddress &sender, ushort senderPort);
    void respond(const QHostAddress &sender, ushort senderPort);
    void addClient(const QHostAddress &client);
    static bool isClientTimeout(IpExhaustiveDiscoverServiceStrategy *strategy);
    void keepAliveClients();
    void handleClientKeepaliveRespond(const QByteArray &payload, const QString &sender);
    QByteArray buildKeepAlivePackage() const;

    int clientCount() const { return clients.size(); }
    bool isClientWaiting(const QString &address) const { return clients.value(address).waiting; }

public Q_SLOTS:
    void onProcessUdpPackage(Discover::DiscoverUdpPackage package, QHostAddress sender, ushort senderPort);

private:
    struct ClientState
    {
        qint64 keepAliveSentMs = -1; // when the unanswered keep-alive left; -1: none outstanding
        bool waiting = false;
    };

    QMap<QString, ClientState> clients;
    std::shared_ptr<ShareSimpleUdp> socket;
    bool capReported = false;
};

} // namespace Discover
