#include "nearfield/core/NearFieldManager.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/SeedCreator_p.h"

#include "HostProcess.h"
#include "LogCapture.h"
#include "ManagerPeer.h"
#include "PlainFrames.h"
#include "SignalWait.h"
#include "ThreadCount.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Nearfield;

namespace {
const QString kToken = QStringLiteral("0123456789abcdef");
const QString kSecret = QStringLiteral("0123456789abcdef0123456789abcdef");

QMap<QString, QVariant> localSettings(const QString &token = kToken)
{
    return {{QStringLiteral("LocalAuthToken"), token}, {QStringLiteral("LocalAuthSecretKey"), kSecret}};
}

using Results = std::vector<std::pair<Device, quint16>>;

// Connects and runs the event loop until the query's one callback.
bool connectAndWait(ManagerPeer &from, quint16 port, qint32 verifyType, Results *results, int timeoutMs = 3000)
{
    bool called = false;
    QEventLoop loop;
    QTimer::singleShot(timeoutMs * 2, &loop, &QEventLoop::quit);
    const DeviceEx target{{QStringLiteral("peer"), QStringLiteral("127.0.0.1"), {port}}, verifyType};
    from.manager.connectToHostEx({target}, timeoutMs, [&](qint64, const Results &reached) {
        *results = reached;
        called = true;
        loop.quit();
    });
    if (!called)
        loop.exec();
    return called;
}

// A peer that connects, writes one frame and closes at once, with FIN or with RST (linger 0).
// Returns its local port, 0 on failure.
quint16 writeAndClose(quint16 port, const QByteArray &frame, bool reset)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
                    && ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size()
                    && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0;
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    return ok ? ntohs(local.sin_port) : 0;
}

// Whether the listener answers a ping with a pong on a fresh connection.
bool answersPing(quint16 port, const QByteArray &ping)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    if (!probe.waitForConnected(3000))
        return false;
    probe.write(ping);
    if (!QTest::qWaitFor([&] { return probe.bytesAvailable() >= PackageHeaderLength; }, 5000))
        return false;
    QDataStream stream(probe.read(PackageHeaderLength));
    NearfieldPackage pong;
    return pong.readHeader(stream) && pong.getHeaderType() == ProtocolType::Pong;
}

QList<int> states(const QSignalSpy &spy)
{
    QList<int> list;
    for (const QList<QVariant> &arguments : spy)
        list.append(int(arguments.at(0).value<SocketReply>().getConnectState()));
    return list;
}
} // namespace

class tst_ManagerConnections : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refusedBeforeInit();
    void queryIdsAreConsecutive();
    void connectPingPongAndAdmission();
    void foreignTokenIsRefused();
    void closedPeerLeavesTheMap();
    void setZefInfoClosesChannels();
    void newSessionDoesNotOfferOldToken_data();
    void newSessionDoesNotOfferOldToken();
    void isDeviceConnectAndFindChannel();
    void unadmittedConnectionsAreBounded();
    void connectCyclesLeaveNoThreads();
    void peersThatPingAndCloseLeaveTheListenerStanding_data();
    void peersThatPingAndCloseLeaveTheListenerStanding();
    void sessionIdNeverLoggedInClear();
};

void tst_ManagerConnections::refusedBeforeInit()
{
    NearFieldManager manager;
    QCOMPARE(manager.connectToHost({loopbackDevice(1)}, 100, {}), qint64(0));
    QSet<quint16> ports;
    QVERIFY(!manager.isDeviceConnect(loopbackDevice(1), true, &ports));
}

void tst_ManagerConnections::queryIdsAreConsecutive()
{
    ManagerPeer a(0x0a01, localSettings());
    const qint64 first = a.manager.connectToHost({}, 10, {});
    const qint64 second = a.manager.connectToHost({}, 10, {});
    QVERIFY(first > 0);
    QCOMPARE(second, first + 1);
}

void tst_ManagerConnections::connectPingPongAndAdmission()
{
    ManagerPeer server(0x0b01, localSettings());
    ManagerPeer client(0x0b02, localSettings());
    const quint16 port = server.manager.startService(0);
    QVERIFY(port);

    QSignalSpy clientStates(&client.manager, &NearFieldManager::socketConnectStateChange);
    Results results;
    QVERIFY(connectAndWait(client, port, 3, &results));
    QCOMPARE(results.size(), size_t(1));
    QCOMPARE(results.front().second, port);
    // The socket's own "connected" and the handler's may both arrive; the order is what counts.
    QList<int> seen;
    for (int state : states(clientStates))
        if (seen.isEmpty() || seen.last() != state)
            seen.append(state);
    QCOMPARE(seen, (QList<int>{SocketConnected, SocketPingSent, SocketPongReceived}));
    QCOMPARE(client.impl()->channelCount(), 1);
    QTRY_COMPARE(server.impl()->channelCount(), 1);

    // Admission: both sides publish the shared token once the client has something to send.
    const auto channel = client.impl()->findChannel(loopbackDevice(port), true);
    QVERIFY(channel);
    QVERIFY(channel->isConnected());
    const auto accepted = server.impl()->findChannel(Device{QString(), QStringLiteral("127.0.0.1"), {1}}, true);
    QVERIFY(accepted);
    QSignalSpy delivered(&server.manager, &NearFieldManager::reciveMessageStateChange);
    MessageData message;
    message.setEncrypt(true);
    message.setEventData(QStringLiteral("admitted"));
    client.manager.sendData(message, {loopbackDevice(port)});
    QTRY_COMPARE(delivered.count(), 1);
    QVERIFY(channel->hasPublishedToken());
    QVERIFY(accepted->hasPublishedToken());
}

void tst_ManagerConnections::foreignTokenIsRefused()
{
    // A peer whose token is not ours is refused (state 9, error 24), and what it sends on that
    // channel never reaches the host. The listener runs in a process of its own: managers of
    // one process share the settings cache, so both would hold the same token.
    if (HostProcess::executable().isEmpty())
        QSKIP("built without the example host");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    HostProcess listener({}, {QStringLiteral("listen"), QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--settings"), QStringLiteral("-")},
                         localSettings(),
                         home.path());
    const QString listenerPort = listener.startListening(10000);
    QVERIFY2(!listenerPort.isEmpty(), qPrintable(listener.report()));
    const quint16 port = quint16(listenerPort.toUInt());

    ManagerPeer client(0x0c02, localSettings(QStringLiteral("fedcba9876543210")));
    QSignalSpy clientStates(&client.manager, &NearFieldManager::socketConnectStateChange);
    QSignalSpy sent(&client.manager, &NearFieldManager::sendMessageStateChange);
    Results results;
    // The connection stands: ping and pong need no token.
    QVERIFY(connectAndWait(client, port, 3, &results));
    QCOMPARE(results.size(), size_t(1));
    QCOMPARE(results.front().second, port);

    // The first package that needs a key asks for admission, which is refused.
    MessageData message;
    message.setEncrypt(true);
    message.setEventData(QStringLiteral("from a stranger"));
    client.manager.sendData(message, {loopbackDevice(port)});
    const QString refusal = QStringLiteral(" state 9 (failed) error 24 (token refused)");
    QTRY_VERIFY2(!listener.linesStartingWith(QStringLiteral("socket ")).filter(refusal).isEmpty(),
                 qPrintable(listener.report()));
    QTRY_COMPARE(client.impl()->channelCount(), 0);
    QVERIFY(!sent.isEmpty());
    for (const QList<QVariant> &arguments : sent)
        QVERIFY(arguments.at(0).value<MessageReply>().getResult() != MessageAcknowledged);
    QVERIFY2(listener.linesStartingWith(QStringLiteral("received from ")).isEmpty(), qPrintable(listener.report()));
}

void tst_ManagerConnections::closedPeerLeavesTheMap()
{
    ManagerPeer client(0x0d01, localSettings());
    std::unique_ptr<ManagerPeer> server = std::make_unique<ManagerPeer>(0x0d02, localSettings());
    const quint16 port = server->manager.startService(0);
    Results results;
    QVERIFY(connectAndWait(client, port, 3, &results));
    QCOMPARE(client.impl()->channelCount(), 1);

    QSignalSpy clientStates(&client.manager, &NearFieldManager::socketConnectStateChange);
    server.reset(); // the peer goes away
    QTRY_COMPARE(client.impl()->channelCount(), 0);
    QVERIFY(states(clientStates).contains(SocketUnconnected) || states(clientStates).contains(SocketFailed));
}

void tst_ManagerConnections::setZefInfoClosesChannels()
{
    ManagerPeer server(0x0e01, localSettings());
    // The manager's own download directory, which follows the session.
    ManagerPeer client(0x0e02, ManagerPeerConfig{localSettings(), std::nullopt, false});
    const quint16 port = server.manager.startService(0);
    Results results;
    QVERIFY(connectAndWait(client, port, 3, &results));
    QCOMPARE(client.impl()->channelCount(), 1);

    client.manager.setZefInfo(QStringLiteral("session-secret-value"), QString(), QStringLiteral("x"));
    QCOMPARE(client.impl()->channelCount(), 0);
    // An empty user id is stored as "0", which the download directory shows.
    QVERIFY(client.impl()->getDefaultDownloadDir().endsWith(QStringLiteral("//zef//0//")));
    QTRY_COMPARE(server.impl()->channelCount(), 0);
}

void tst_ManagerConnections::newSessionDoesNotOfferOldToken_data()
{
    QTest::addColumn<QString>("nextSession");
    QTest::addColumn<bool>("keptForOffer");
    QTest::newRow("logged out") << QString() << false;
    QTest::newRow("another session") << QStringLiteral("session-two") << false;
    QTest::newRow("same session, new extra info") << QStringLiteral("session-one") << true;
}

void tst_ManagerConnections::newSessionDoesNotOfferOldToken()
{
    // Regression: the token that the service granted to a session stayed the one every new
    // channel offered after the host logged out or switched sessions.
    QFETCH(QString, nextSession);
    QFETCH(bool, keptForOffer);
    ManagerPeer client(0x0e03, localSettings());
    client.manager.setZefInfo(QStringLiteral("session-one"), QStringLiteral("7"), QString());
    NearAuthRequester::TokenCacheManager *cache = NearAuthRequester::TokenCacheManager::instance();
    TokenInfo granted;
    granted.token = QStringLiteral("SessionOneToken1");
    granted.secretKey = kSecret;
    granted.expire = 3600000;
    cache->addTokenCache(granted);
    cache->setCurrentToken(granted.token);

    client.manager.setZefInfo(nextSession, QStringLiteral("7"), QStringLiteral("x"));
    QCOMPARE(cache->currentToken() == granted.token, keptForOffer);
    TokenInfo found;
    QCOMPARE(cache->getValidTokenCache(cache->currentToken(), &found), keptForOffer);
    cache->setCurrentToken(QString());
}

void tst_ManagerConnections::isDeviceConnectAndFindChannel()
{
    ManagerPeer server(0x0f01, localSettings());
    ManagerPeer client(0x0f02, localSettings());
    const quint16 port = server.manager.startService(0);
    Results results;
    QVERIFY(connectAndWait(client, port, 3, &results));

    Device device{QStringLiteral("d"), QStringLiteral("127.0.0.1"), {quint16(port == 1 ? 2 : 1), port}};
    QSet<quint16> ports;
    QVERIFY(client.manager.isDeviceConnect(device, false, &ports));
    QCOMPARE(ports, QSet<quint16>{port});
    // Answers whether a port key is filed even without a set to fill.
    QVERIFY(client.manager.isDeviceConnect(device, true, nullptr));
    QVERIFY(client.impl()->findChannel(device, false));

    // The accepted side is found by address only.
    const Device byAddress{QStringLiteral("d"), QStringLiteral("127.0.0.1"), {1}};
    QTRY_VERIFY(server.impl()->findChannel(byAddress, true));
    QVERIFY(!server.impl()->findChannel(byAddress, false));
}

void tst_ManagerConnections::unadmittedConnectionsAreBounded()
{
    NearfieldManagerImpl::Limits limits{2, 3};
    // None may wait for a place: past the bound a connection is closed at once.
    limits.maxWaitingPerAddress = 0;
    ManagerPeer server(0x1001, ManagerPeerConfig{localSettings(), limits});
    const quint16 port = server.manager.startService(0);

    // Raw sockets that never authenticate: only two of them may stand from one address.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(sockets.back()->waitForConnected(3000));
    }
    QTRY_COMPARE(server.impl()->channelCount(), 2);
    QTRY_VERIFY(sockets[2]->state() == QAbstractSocket::UnconnectedState
                || sockets[3]->state() == QAbstractSocket::UnconnectedState);
    QTest::qWait(50);
    QCOMPARE(server.impl()->channelCount(), 2);
}

void tst_ManagerConnections::connectCyclesLeaveNoThreads()
{
    ManagerPeer server(0x1101, localSettings());
    ManagerPeer client(0x1102, localSettings());
    const quint16 port = server.manager.startService(0);
    const int before = settledThreadCount();
    const auto serverHasNoChannel = [&] { return server.impl()->channelCount() == 0; };
    for (int cycle = 0; cycle < 100; ++cycle) {
        Results results;
        QVERIFY(connectAndWait(client, port, 3, &results));
        QCOMPARE(results.size(), size_t(1));
        client.impl()->closeChannels();
        // The server drops its side on the state change that tells of the close.
        QVERIFY2(waitForSignalUntil(&server.manager, &NearFieldManager::socketConnectStateChange, serverHasNoChannel,
                                    5000),
                 qPrintable(QStringLiteral("cycle %1").arg(cycle)));
    }
    // Workers end after the task they run; give a loaded machine time.
    QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= before, 20000);
}

void tst_ManagerConnections::peersThatPingAndCloseLeaveTheListenerStanding_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("FIN") << false;
    QTest::newRow("RST") << true;
}

void tst_ManagerConnections::peersThatPingAndCloseLeaveTheListenerStanding()
{
    // Regression: the parse thread's package reached a channel the manager had already let go
    // of, and the host ended with bad_weak_ptr within a few dozen such peers.
    QFETCH(bool, reset);
    constexpr int kBursts = 30;
    constexpr int kBurst = 10;
    // Room for a whole burst and the probe, so every peer gets a channel.
    ManagerPeer server(0x1301, ManagerPeerConfig{localSettings(), NearfieldManagerImpl::Limits{kBurst + 1, kBurst + 1}});
    const quint16 port = server.manager.startService(0);
    QVERIFY(port);
    const QByteArray ping = pingFrame(1);
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kBurst; ++i)
            QVERIFY(writeAndClose(port, ping, reset));
        // One uninterrupted stretch of the loop, as a host's would run: the burst is accepted
        // and dropped while the parse threads' packages are still on their way.
        QTest::qWait(20);
        // Accepted after the burst, so its answer means every peer before it was taken in.
        QVERIFY2(answersPing(port, ping), qPrintable(QString::number(burst)));
        QTRY_COMPARE(server.impl()->channelCount(), 0);
    }
}

void tst_ManagerConnections::sessionIdNeverLoggedInClear()
{
    LogCapture log;
    ManagerPeer client(0x1201, localSettings());
    client.manager.setZefInfo(QStringLiteral("session-secret-value"), QStringLiteral("42"), QString());
    QCOMPARE(log.count(QStringLiteral("session-secret-value")), 0);
    QVERIFY(log.count(QStringLiteral("sess****")) >= 1);
}

QTEST_GUILESS_MAIN(tst_ManagerConnections)
#include "tst_managerconnections.moc"
