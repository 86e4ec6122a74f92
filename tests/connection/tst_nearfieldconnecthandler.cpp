#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/NearfieldConnectHandler.h"
#include "nearfield/connection/ServerSocket.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SocketReply.h"

#include "FakePackageChannel.h"
#include "FullBacklogListener.h"
#include "LogCapture.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace Nearfield;

namespace {

struct Report
{
    int state;
    int error;
    QString ip;
    quint16 port;
};

} // namespace

class tst_NearfieldConnectHandler : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void pingAndPongOnAClient();
    void versions_data();
    void versions();
    void connectTimeout();
    void pingTimeout();
    void firstPingReplacesConnectTimer();
    void noTimerBelowOneMillisecond_data();
    void noTimerBelowOneMillisecond();
    void socketErrors_data();
    void socketErrors();
    void serverIsConnectedAtOnce();
    void unInitSilencesTheHandler();
    void timeoutReportMayReleaseTheHandler();

private:
    // A client handler on a new socket to 127.0.0.1:port.
    std::shared_ptr<NearfieldConnectHandler> makeClient(quint16 port, qint32 timeoutMs);
    bool waitConnected();
    int countReports(int state, int error) const;

    std::unique_ptr<LogCapture> m_log;
    std::shared_ptr<NearfieldObserverCenter> m_center;
    std::shared_ptr<FakePackageChannel> m_channel;
    std::unique_ptr<CommonSignalObject> m_signals;
    std::shared_ptr<ClientSocket> m_socket;
    std::shared_ptr<NearfieldConnectHandler> m_handler;
    std::unique_ptr<QTcpServer> m_server;
    QList<QTcpSocket *> m_peers;
    std::vector<Report> m_reports;
    int m_connectAnnounced = 0;
};

void tst_NearfieldConnectHandler::initTestCase()
{
    // The pools take their objects back through this thread's event loop.
    QVERIFY(NearObjectManager::instance());
    m_log = std::make_unique<LogCapture>();
}

void tst_NearfieldConnectHandler::cleanupTestCase()
{
    m_log.reset();
}

void tst_NearfieldConnectHandler::init()
{
    m_log->clear();
    m_reports.clear();
    m_connectAnnounced = 0;
    m_center = std::make_shared<NearfieldObserverCenter>();
    m_channel = std::make_shared<FakePackageChannel>();
    m_signals = std::make_unique<CommonSignalObject>();
    connect(m_center.get(), &NearfieldObserverCenter::socketConnectStateChange, this, [this](SocketReply reply) {
        m_reports.push_back({int(reply.getConnectState()), int(reply.getErrorCode()), reply.getIp(), reply.getPort()});
    });
    m_server = std::make_unique<QTcpServer>();
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    // Accepted and kept, never answered.
    connect(m_server.get(), &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *peer = m_server->nextPendingConnection())
            m_peers.append(peer);
    });
}

void tst_NearfieldConnectHandler::cleanup()
{
    if (m_handler)
        m_handler->unInit();
    m_handler.reset();
    m_socket.reset();
    m_signals.reset();
    m_center.reset();
    qDeleteAll(m_peers);
    m_peers.clear();
    m_server.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::shared_ptr<NearfieldConnectHandler> tst_NearfieldConnectHandler::makeClient(quint16 port, qint32 timeoutMs)
{
    m_socket = createClientSocket(ClientSocket::kTcp);
    if (!m_socket->init(QStringLiteral("127.0.0.1"), port))
        return {};
    m_handler = NearfieldConnectHandler::create(m_channel, m_center);
    connect(m_handler.get(), &NearfieldConnectHandler::connectChanel, this, [this] { ++m_connectAnnounced; });
    m_handler->init(m_socket, m_signals.get(), timeoutMs, false);
    return m_handler;
}

bool tst_NearfieldConnectHandler::waitConnected()
{
    QElapsedTimer timer;
    timer.start();
    while ((m_connectAnnounced == 0 || m_peers.isEmpty()) && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return m_connectAnnounced == 1 && !m_peers.isEmpty();
}

int tst_NearfieldConnectHandler::countReports(int state, int error) const
{
    return int(std::count_if(m_reports.begin(), m_reports.end(),
                             [=](const Report &report) { return report.state == state && report.error == error; }));
}

void tst_NearfieldConnectHandler::pingAndPongOnAClient()
{
    QVERIFY(makeClient(m_server->serverPort(), 5000));
    QVERIFY(waitConnected());
    QVERIFY(m_handler->isConnected());
    QCOMPARE(countReports(SocketConnected, SocketNoError), 2); // the socket's own change and ours

    m_handler->sendPingMessage(5000);
    QCOMPARE(m_channel->queued.size(), size_t(1));
    const auto &[type, ping] = m_channel->queued.front();
    QCOMPARE(type, qint32(ProtocolType::Ping));
    QCOMPARE(ping->getTaskId(), qint64(101));
    QCOMPARE(ping->getAdaptType(), AdaptType::Message);
    QCOMPARE(ping->getPriority(), SendPriority::Control);
    QCOMPARE(ping->getTimeout(), 0);
    QVERIFY(!ping->getEncrypt());
    QVERIFY(ping->getData().isEmpty());
    QCOMPARE(m_reports.back().state, int(SocketPingSent));
    QCOMPARE(m_reports.back().ip, QStringLiteral("127.0.0.1"));
    QCOMPARE(m_reports.back().port, m_server->serverPort());

    // One ping at a time.
    m_handler->sendPingMessage(5000);
    QCOMPARE(m_channel->queued.size(), size_t(1));
    QCOMPARE(m_log->count(QStringLiteral("ready pinging")), 1);

    // A pong under another id still ends the ping.
    QSignalSpy versions(m_handler.get(), &NearfieldConnectHandler::receiveHostVersion);
    Q_EMIT m_signals->receivePong(4242, 2);
    QCOMPARE(versions.count(), 1);
    QCOMPARE(versions.at(0).at(0).toLongLong(), 2LL);
    QCOMPARE(m_reports.back().state, int(SocketPongReceived));
    QCOMPARE(m_reports.back().error, int(SocketNoError));
    QVERIFY(!m_handler->isPinging());

    m_handler->sendPingMessage(5000);
    QCOMPARE(m_channel->queued.size(), size_t(2));
    QCOMPARE(m_channel->queued.back().second->getTaskId(), qint64(102));
}

void tst_NearfieldConnectHandler::versions_data()
{
    QTest::addColumn<bool>("isPong");
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("endsPing");

    QTest::newRow("ping 0") << false << 0 << false;
    QTest::newRow("ping 1") << false << 1 << false;
    QTest::newRow("ping 2") << false << 2 << false;
    QTest::newRow("ping 3, clamped by the channel") << false << 3 << false;
    QTest::newRow("pong 1") << true << 1 << true;
    QTest::newRow("pong 2") << true << 2 << true;
    QTest::newRow("pong 127") << true << 127 << true;
}

void tst_NearfieldConnectHandler::versions()
{
    QFETCH(bool, isPong);
    QFETCH(int, version);
    QFETCH(bool, endsPing);

    QVERIFY(makeClient(m_server->serverPort(), 5000));
    QVERIFY(waitConnected());
    m_handler->sendPingMessage(5000);
    QVERIFY(m_handler->isPinging());
    const size_t reportsBefore = m_reports.size();

    QSignalSpy versions(m_handler.get(), &NearfieldConnectHandler::receiveHostVersion);
    if (isPong)
        Q_EMIT m_signals->receivePong(7, qint8(version));
    else
        Q_EMIT m_signals->receivePing(qint8(version));

    // Passed on unchanged; the channel decides what it keeps.
    QCOMPARE(versions.count(), 1);
    QCOMPARE(versions.at(0).at(0).toLongLong(), qlonglong(version));
    QCOMPARE(m_handler->isPinging(), !endsPing);
    QCOMPARE(m_reports.size(), reportsBefore + (endsPing ? 1 : 0));
    // A ping is answered by the ping handler, not here.
    QCOMPARE(m_channel->queued.size(), size_t(1));
}

void tst_NearfieldConnectHandler::connectTimeout()
{
    FullBacklogListener listener;
    QVERIFY2(listener.open(), "could not fill a listen queue on loopback");

    QVERIFY(makeClient(listener.port(), 80));
    QTRY_COMPARE_WITH_TIMEOUT(countReports(SocketFailed, SocketTimeout), 1, 3000);
    QCOMPARE(m_connectAnnounced, 0);
    QVERIFY(!m_handler->isConnected());
    QCOMPARE(m_reports.back().ip, QStringLiteral("127.0.0.1"));
    QCOMPARE(m_reports.back().port, listener.port());
    QCOMPARE(m_log->count(QStringLiteral("ping = 0,connected = 0,ip = 127.0.0.1")), 1);
    // One time-out, one report: nothing is left armed to report again.
    QCOMPARE(m_handler->armedTimeoutMs(), 0);
}

void tst_NearfieldConnectHandler::pingTimeout()
{
    QVERIFY(makeClient(m_server->serverPort(), 5000));
    QVERIFY(waitConnected());

    m_handler->sendPingMessage(60);
    QCOMPARE(m_reports.back().state, int(SocketPingSent));
    QTRY_COMPARE_WITH_TIMEOUT(countReports(SocketFailed, SocketTimeout), 1, 3000);
    QCOMPARE(m_log->count(QStringLiteral("ping = 1,connected = 1,ip = 127.0.0.1")), 1);
    QVERIFY(!m_handler->isPinging());
    QCOMPARE(m_handler->armedTimeoutMs(), 0);

    // The time-out ended the ping, so the next one leaves.
    m_handler->sendPingMessage(5000);
    QCOMPARE(m_channel->queued.size(), size_t(2));
}

void tst_NearfieldConnectHandler::firstPingReplacesConnectTimer()
{
    // The connect time-out is armed until the ping's takes its place; the intervals tell them
    // apart without waiting for either.
    QVERIFY(makeClient(m_server->serverPort(), 60000));
    QCOMPARE(m_handler->armedTimeoutMs(), 60000);
    QVERIFY(!m_handler->armedForPing());
    connect(m_handler.get(), &NearfieldConnectHandler::connectChanel, this, [this] { m_handler->sendPingMessage(5000); });
    QVERIFY(waitConnected());
    QVERIFY(m_handler->isPinging());
    QCOMPARE(m_handler->armedTimeoutMs(), 5000);
    QVERIFY(m_handler->armedForPing());
    QCOMPARE(countReports(SocketFailed, SocketTimeout), 0);
}

void tst_NearfieldConnectHandler::noTimerBelowOneMillisecond_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -5;
}

void tst_NearfieldConnectHandler::noTimerBelowOneMillisecond()
{
    QFETCH(int, timeoutMs);
    FullBacklogListener listener;
    QVERIFY2(listener.open(), "could not fill a listen queue on loopback");

    QVERIFY(makeClient(listener.port(), timeoutMs));
    QCOMPARE(m_log->count(QStringLiteral("duration less than 0")), 1);
    QCOMPARE(m_handler->armedTimeoutMs(), 0);
    QCOMPARE(countReports(SocketFailed, SocketTimeout), 0);
}

void tst_NearfieldConnectHandler::socketErrors_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("error");
    QTest::newRow("connection refused") << true << int(SocketConnectionRefused);
    QTest::newRow("peer closed while pinging") << false << int(SocketRemoteHostClosed);
}

void tst_NearfieldConnectHandler::socketErrors()
{
    QFETCH(bool, refused);
    QFETCH(int, error);

    if (refused) {
        const quint16 closedPort = m_server->serverPort();
        m_server->close();
        QVERIFY(makeClient(closedPort, 100));
    } else {
        QVERIFY(makeClient(m_server->serverPort(), 5000));
        QVERIFY(waitConnected());
        m_handler->sendPingMessage(100);
        m_peers.front()->close();
    }
    QTRY_COMPARE_WITH_TIMEOUT(countReports(SocketFailed, error), 1, 3000);
    QVERIFY(!m_handler->isConnected());
    // The error stopped the time-out: no (9, 6) can follow it.
    QCOMPARE(m_handler->armedTimeoutMs(), 0);
    QCOMPARE(countReports(SocketFailed, SocketTimeout), 0);
    // An outstanding ping is not ended by the error.
    QCOMPARE(m_handler->isPinging(), !refused);
    if (!refused)
        QVERIFY(countReports(SocketUnconnected, SocketNoError) >= 1);
}

void tst_NearfieldConnectHandler::serverIsConnectedAtOnce()
{
    std::shared_ptr<ServerSocket> listener = createServerSocket();
    QVERIFY(listener->create());
    QVERIFY(listener->listen(QStringLiteral("127.0.0.1"), 0));
    std::shared_ptr<ClientSocket> accepted;
    connect(listener.get(), &ServerSocket::sigNewClientConnect, this,
            [&accepted](std::shared_ptr<ClientSocket> client) { accepted = client; });
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listener->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(accepted, 5000);

    m_socket = accepted;
    m_handler = NearfieldConnectHandler::create(m_channel, m_center);
    QSignalSpy announced(m_handler.get(), &NearfieldConnectHandler::connectChanel);
    m_handler->init(m_socket, m_signals.get(), 50, true);

    QVERIFY(m_handler->isConnected());
    QCOMPARE(announced.count(), 1);
    QCOMPARE(m_reports.size(), size_t(1));
    QCOMPARE(m_reports.front().state, int(SocketConnected));
    QCOMPARE(m_reports.front().port, peer.localPort());
    // A server arms no connect time-out and does not ping first.
    QCOMPARE(m_handler->armedTimeoutMs(), 0);
    QVERIFY(m_channel->queued.empty());
}

void tst_NearfieldConnectHandler::unInitSilencesTheHandler()
{
    QVERIFY(makeClient(m_server->serverPort(), 5000));
    QVERIFY(waitConnected());
    m_handler->sendPingMessage(80);
    const size_t reportsBefore = m_reports.size();

    m_handler->unInit();
    QVERIFY(!m_handler->isConnected());
    Q_EMIT m_signals->receivePong(1, 2);
    m_peers.front()->close();
    QTest::qWait(300);
    QCOMPARE(m_reports.size(), reportsBefore);
    QCOMPARE(m_log->count(QStringLiteral("uninit")), 1);
}

void tst_NearfieldConnectHandler::timeoutReportMayReleaseTheHandler()
{
    // Guards against destroying the handler and its timer inside the time-out that reports.
    QVERIFY(makeClient(m_server->serverPort(), 5000));
    QVERIFY(waitConnected());
    QPointer<NearfieldConnectHandler> watched(m_handler.get());
    bool aliveAfterRelease = false;
    // As the manager does: drop the channel, and the handler with it, on the failure report.
    connect(m_center.get(), &NearfieldObserverCenter::socketConnectStateChange, this, [&, this](SocketReply reply) {
        if (reply.getErrorCode() != SocketNoError && m_handler) {
            m_handler->unInit();
            m_handler.reset();
            m_socket.reset();
            aliveAfterRelease = !watched.isNull();
        }
    });
    std::weak_ptr<NearfieldConnectHandler> weak = m_handler;
    m_handler->sendPingMessage(40);
    QTRY_COMPARE_WITH_TIMEOUT(countReports(SocketFailed, SocketTimeout), 1, 3000);
    QVERIFY(weak.expired());
    // Released, then deleted by the event loop once the report had returned.
    QVERIFY(aliveAfterRelease);
    QTRY_VERIFY(watched.isNull());
    QCOMPARE(countReports(SocketFailed, SocketTimeout), 1);
}

QTEST_GUILESS_MAIN(tst_NearfieldConnectHandler)
#include "tst_nearfieldconnecthandler.moc"
