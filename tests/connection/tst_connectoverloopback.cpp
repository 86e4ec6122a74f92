#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/IConnectTarget.h"
#include "nearfield/connection/ListenerConnectHelper.h"
#include "nearfield/connection/NearfieldConnectHandler.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SocketReply.h"

#include "FakePackageChannel.h"
#include "FullBacklogListener.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace Nearfield;

namespace {

// Stands in for the manager: one socket and connect handler per filed "ip_port", a first
// ping once a connection stands, and the drop of a connection on any failure report, made
// from inside that report as the manager makes it.
class LoopbackTarget : public QObject, public IConnectTarget
{
public:
    struct Link
    {
        std::shared_ptr<ClientSocket> socket;
        std::shared_ptr<NearfieldConnectHandler> handler;
        std::shared_ptr<CommonSignalObject> signalObject;
        std::shared_ptr<FakePackageChannel> channel;
    };

    LoopbackTarget()
        : center(std::make_shared<NearfieldObserverCenter>())
    {
        connect(center.get(), &NearfieldObserverCenter::socketConnectStateChange, this,
                [this](SocketReply reply) { onReport(reply); });
    }

    ~LoopbackTarget() override
    {
        for (const Link &link : qAsConst(links))
            link.handler->unInit();
    }

    bool connectToHost(const QString &address, quint16 port, qint32, qint32 timeoutMs) override
    {
        ++connects;
        const QString key = makeIpPortKey(address, port);
        if (links.contains(key))
            return false;
        Link link;
        link.socket = createClientSocket(ClientSocket::kTcp);
        if (!link.socket->init(address, port))
            return false;
        link.signalObject = std::make_shared<CommonSignalObject>();
        link.channel = std::make_shared<FakePackageChannel>();
        link.handler = NearfieldConnectHandler::create(link.channel, center);
        QPointer<CommonSignalObject> signalObject(link.signalObject.get());
        // A peer on an answering port sends its pong a moment after the ping.
        link.channel->onQueued = [this, port, signalObject](qint32 type, const std::shared_ptr<AdaptDataPackage> &adapt) {
            if (type != qint32(ProtocolType::Ping) || !answeringPorts.contains(port))
                return;
            const qint64 taskId = adapt->getTaskId();
            QTimer::singleShot(5, signalObject, [signalObject, taskId] { Q_EMIT signalObject->receivePong(taskId, 2); });
        };
        NearfieldConnectHandler *handler = link.handler.get();
        connect(handler, &NearfieldConnectHandler::connectChanel, this,
                [handler, timeoutMs] { handler->sendPingMessage(timeoutMs); });
        links.insert(key, link);
        handler->init(link.socket, link.signalObject.get(), timeoutMs, false);
        return true;
    }

    bool hasChannel(const Device &device, bool matchByAddress) override
    {
        for (quint16 port : device.ports) {
            if (links.contains(makeIpPortKey(device.ip, port)))
                return true;
        }
        return matchByAddress && !links.isEmpty();
    }

    bool pingChannel(const Device &device, qint32 timeoutMs) override
    {
        if (!hasChannel(device, true))
            return false;
        links.first().handler->sendPingMessage(timeoutMs);
        return true;
    }

    void onReport(const SocketReply &reply)
    {
        reports.append(qMakePair(int(reply.getConnectState()), int(reply.getErrorCode())));
        if (helper)
            helper->onConnectStateChange(reply);
        if (reply.getErrorCode() != SocketNoError || reply.getConnectState() == SocketUnconnected) {
            const Link link = links.take(makeIpPortKey(reply.getIp(), reply.getPort()));
            if (link.handler)
                link.handler->unInit();
        }
    }

    std::shared_ptr<NearfieldObserverCenter> center;
    ListenerConnectHelper *helper = nullptr;
    QMap<QString, Link> links;
    QSet<quint16> answeringPorts;
    QList<QPair<int, int>> reports;
    int connects = 0;
};

} // namespace

class tst_ConnectOverLoopback : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void portsTriedUntilOneAnswers();
};

void tst_ConnectOverLoopback::initTestCase()
{
    QVERIFY(NearObjectManager::instance());
}

void tst_ConnectOverLoopback::cleanup()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_ConnectOverLoopback::portsTriedUntilOneAnswers()
{
    FullBacklogListener neverAccepts;
    QVERIFY2(neverAccepts.open(), "could not fill a listen queue on loopback");
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QTcpServer answering;
    QVERIFY(answering.listen(QHostAddress::LocalHost, 0));

    auto target = std::make_shared<LoopbackTarget>();
    target->answeringPorts.insert(answering.serverPort());
    ListenerConnectHelper helper(target);
    target->helper = &helper;

    int callbacks = 0;
    quint16 reachedPort = 0;
    helper.tryConnectDevices(1,
                             {DeviceEx{{QStringLiteral("peer"), QStringLiteral("127.0.0.1"),
                                        {neverAccepts.port(), silent.serverPort(), answering.serverPort()}},
                                       3}},
                             300, [&](qint64, const std::vector<std::pair<Device, quint16>> &results) {
                                 ++callbacks;
                                 reachedPort = results.front().second;
                             });

    QTRY_COMPARE_WITH_TIMEOUT(callbacks, 1, 5000);
    QCOMPARE(reachedPort, answering.serverPort());
    QCOMPARE(target->connects, 3);
    // The connect time-out and the ping time-out each ended one connection.
    QCOMPARE(target->reports.count(qMakePair(int(SocketFailed), int(SocketTimeout))), 2);
    QCOMPARE(target->reports.last(), qMakePair(int(SocketPongReceived), int(SocketNoError)));
    QCOMPARE(target->links.size(), 1);
    QCOMPARE(helper.attemptCount(), 0);

    QTest::qWait(300);
    QCOMPARE(callbacks, 1);
    target->helper = nullptr;
}

QTEST_GUILESS_MAIN(tst_ConnectOverLoopback)
#include "tst_connectoverloopback.moc"
