#pragma once

#include "discover/DiscoverRateLimit_p.h"
#include "discover/DiscoverSearchStrategy_p.h"
#include "discover/DiscoverUdpPackage_p.h"

#include <QHostAddress>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace Discover {

class ShareSimpleUdp;

// What one sweep with a layer probes: the own /24 (all hosts but our own) at once, then the
// neighbouring /24 blocks one per pacing tick. Patterns are "a.b.c.%1".
struct SweepPlan
{
    QString ownPattern;
    int ownHost = 0;
    QStringList neighbourPatterns;
};
// Layer capped at 254; third octets 0 and 255 are never planned.
SweepPlan planLayerSweep(const QString &localIp, int layer);
// A host-given prefix: exactly three decimal octets ("192.168.5"); anything else is refused.
bool isBlockPrefix(const QString &prefix);

// The search side of the IP-exhaustive method: probes every host 1 to 253 of /24 blocks with
// a request from a socket of its own and hears answers, keep-alives and goodbyes on the shared
// socket on port 30036. A service that answers without data items has not seen our address
// yet: we answer it with a keep-alive answer, which shows it we are there, and report it when
// its answer with the data items comes (confirmed), or as it is after DiscoverTimings::dataWaitMs.
class IpExhaustiveSearchStrategy : public DiscoverSearchStrategy
{
    Q_OBJECT
public:
    // Sends one probe; the bytes written or -1. A test replaces it to see the sweep.
    using ProbeSender = std::function<qint64(const QByteArray &datagram, const QHostAddress &host, quint16 port)>;

    IpExhaustiveSearchStrategy();
    ~IpExhaustiveSearchStrategy() override;

    void initStrategy() override;
    void search() override;
    void stop() override;
    bool canRepeatSearch() override;
    bool needKeepAlive() override { return true; }

    void broadcastRequest();
    void handleLayerBroadcast(int layer);
    void handleIpRange(const QStringList &prefixes);
    bool sendLoopDatas();
    QByteArray buildRequestPackage() const;
    bool onReceiveServiceRespond(const QByteArray &payload, int state, int dataKey,
                                 const QHostAddress &sender = QHostAddress());
    void onReciveKeepAlive(const QByteArray &payload, const QHostAddress &sender);
    int waitingForData() const { return int(waitingData.size()); }

    void setProbeSender(ProbeSender sender) { probeSender = std::move(sender); }
    void setLocalIpSource(std::function<QString()> source) { localIpSource = std::move(source); }
    // Sends a keep-alive answer to port 30036 of an address; a test replaces it.
    using DatagramSender = std::function<void(const QByteArray &datagram, const QHostAddress &to)>;
    void setDatagramSender(DatagramSender sender) { datagramSender = std::move(sender); }
    int queuedBlocks() const { return int(blockQueue.size()); }
    bool isPacing() const { return pacingTimer.isActive(); }
    qint64 sweepCount() const { return sweeps; }

public Q_SLOTS:
    void onProcess(Discover::DiscoverUdpPackage package, QHostAddress sender, ushort senderPort);
    void onTimeout();
    void onDataWaitTimeout();

private:
    struct Block
    {
        QByteArray request;
        QString pattern;
        int nextHost = 1;
        int failedTicks = 0;
    };

    // Sends the block from its next host on; false when a send failed, with nextHost at the
    // host to try again.
    bool sendToIpScope(Block &block, int skipHost);
    void sendKeepAliveAnswer(const QString &uuid, const QHostAddress &to, DiscoverRateLimit &limit, const QString &what);
    // A service that answered without its data items, until they come.
    struct WaitingService
    {
        FindDiscoverServiceInfo report;
        QString address;
        qint64 sinceMs = 0;
        quint64 order = 0;
    };
    using WaitingKey = std::pair<QString, QString>;
    void stopWaiting(std::map<WaitingKey, WaitingService>::iterator waiting);
    void waitForData(const FindDiscoverServiceInfo &report, const QString &address);
    void queueBlock(Block block, bool atFront);
    void startPacing();

    std::shared_ptr<ShareSimpleUdp> socket;
    QUdpSocket probeSocket;
    std::deque<Block> blockQueue;
    QTimer pacingTimer;
    qint64 sweeps = 0;
    int ownHost = 0;
    QString ownPattern;
    ProbeSender probeSender;
    // Keyed by address and uuid, so a stranger naming a uuid cannot take its place.
    std::map<WaitingKey, WaitingService> waitingData;
    std::map<quint64, WaitingKey> waitingOrder; // oldest first, for eviction and the time-out
    quint64 nextWaitingOrder = 0;
    QTimer dataWaitTimer;
    // Answers to services seen answering us, to others, and to answers without data items:
    // strangers that flood with one kind do not starve the others.
    DiscoverRateLimit confirmedAnswers;
    DiscoverRateLimit unconfirmedAnswers;
    DiscoverRateLimit challenges;
    DatagramSender datagramSender;
    std::function<QString()> localIpSource;
};

} // namespace Discover
