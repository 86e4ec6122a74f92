#include "nearfield/connection/IConnectTarget.h"
#include "nearfield/connection/ListenerConnectHelper.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/SocketReplyImpl_p.h"

#include "LogCapture.h"

#include <QtTest>

#include <limits>

using namespace Nearfield;

namespace {

// The manager's side: which channels are filed and which connections can be started. Nothing
// here touches a network.
class FakeTarget : public IConnectTarget
{
public:
    bool connectToHost(const QString &address, quint16 port, qint32 verifyType, qint32 timeoutMs) override
    {
        calls.append(port);
        lastVerifyType = verifyType;
        lastTimeoutMs = timeoutMs;
        const bool made = !refused.contains(makeIpPortKey(address, port));
        if (made && onConnect)
            onConnect(address, port);
        return made;
    }

    bool hasChannel(const Device &device, bool matchByAddress) override
    {
        for (quint16 port : device.ports) {
            if (channels.contains(makeIpPortKey(device.ip, port)))
                return true;
        }
        if (matchByAddress) {
            for (const QString &key : qAsConst(channels)) {
                if (isSameIp(key.section(QLatin1Char('_'), 0, 0), device.ip))
                    return true;
            }
        }
        return false;
    }

    bool pingChannel(const Device &device, qint32 timeoutMs) override
    {
        if (!hasChannel(device, true))
            return false;
        pings.append(qMakePair(device.ip, timeoutMs));
        return true;
    }

    QSet<QString> channels;
    QSet<QString> refused;
    QList<quint16> calls;
    QList<QPair<QString, qint32>> pings;
    qint32 lastVerifyType = 0;
    qint32 lastTimeoutMs = 0;
    // Runs inside connectToHost, as a channel that reports at once would.
    std::function<void(const QString &, quint16)> onConnect;
};

// What the host's callback received.
struct Outcome
{
    int calls = 0;
    qint64 queryId = 0;
    QStringList results; // "id@ip:port"

    ConnectHostCallback callback()
    {
        return [this](qint64 id, const std::vector<std::pair<Device, quint16>> &pairs) {
            ++calls;
            queryId = id;
            results.clear();
            for (const auto &[device, port] : pairs)
                results.append(QStringLiteral("%1@%2:%3").arg(device.id, device.ip).arg(port));
        };
    }
};

DeviceEx device(const QString &id, const QString &ip, std::vector<quint16> ports, qint32 verifyType = 1)
{
    DeviceEx result;
    result.id = id;
    result.ip = ip;
    result.ports = std::move(ports);
    result.verifyType = verifyType;
    return result;
}

const QString A = QStringLiteral("192.0.2.1");
const QString B = QStringLiteral("192.0.2.2");

} // namespace

class tst_ListenerConnectHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void triesPortsInOrder();
    void twoDevicesOneMissed_data();
    void twoDevicesOneMissed();
    void allFailAtOnce();
    void existingChannelIsPinged();
    void portWithAChannelIsSkipped();
    void sameIdTwiceGivesOnePair();
    void reportCompletesTwoQueries();
    void reportStates_data();
    void reportStates();
    void managerGone();

    void timeLimit_data();
    void timeLimit();
    void timeLimitCoversEveryPort();
    void longTimeLimitDoesNotWrap();
    void endedQueryDropsItsAttempts();
    void reportDuringStart();
    void reentrantMissesSettleOnce();
    void callbackMayStartAnotherQuery();

private:
    std::unique_ptr<LogCapture> m_log;
    std::shared_ptr<FakeTarget> m_target;
    std::unique_ptr<ListenerConnectHelper> m_helper;
};

void tst_ListenerConnectHelper::initTestCase()
{
    m_log = std::make_unique<LogCapture>();
}

void tst_ListenerConnectHelper::cleanupTestCase()
{
    m_log.reset();
}

void tst_ListenerConnectHelper::init()
{
    m_log->clear();
    m_target = std::make_shared<FakeTarget>();
    m_helper = std::make_unique<ListenerConnectHelper>(m_target);
}

void tst_ListenerConnectHelper::cleanup()
{
    m_helper.reset();
    m_target.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_ListenerConnectHelper::triesPortsInOrder()
{
    Outcome outcome;
    m_helper->tryConnectDevices(7, {device(QStringLiteral("a"), A, {1000, 1001, 1002}, 3)}, 5000, outcome.callback());
    QCOMPARE(m_target->calls, QList<quint16>({1000}));
    QCOMPARE(m_target->lastVerifyType, 3);
    QCOMPARE(m_target->lastTimeoutMs, 5000);

    m_helper->updateState(A, 1000, false);
    QCOMPARE(m_target->calls, QList<quint16>({1000, 1001}));
    QCOMPARE(outcome.calls, 0);

    m_helper->updateState(A, 1001, true);
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.queryId, qint64(7));
    QCOMPARE(outcome.results, QStringList({QStringLiteral("a@192.0.2.1:1001")}));
    QCOMPARE(m_target->calls, QList<quint16>({1000, 1001}));
    QVERIFY(!m_helper->hasQuery(7));
    QCOMPARE(m_helper->attemptCount(), 0);
}

void tst_ListenerConnectHelper::twoDevicesOneMissed_data()
{
    QTest::addColumn<bool>("failsAtOnce");
    QTest::newRow("its port refuses at once") << true;
    QTest::newRow("its port reports a failure") << false;
}

void tst_ListenerConnectHelper::twoDevicesOneMissed()
{
    QFETCH(bool, failsAtOnce);
    if (failsAtOnce)
        m_target->refused.insert(makeIpPortKey(A, 3000));

    Outcome outcome;
    // Given out of order: the callback lists them by id.
    m_helper->tryConnectDevices(1, {device(QStringLiteral("b"), B, {2000, 2001}), device(QStringLiteral("a"), A, {3000})},
                                5000, outcome.callback());
    if (!failsAtOnce)
        m_helper->updateState(A, 3000, false);
    m_helper->updateState(B, 2000, false);
    QCOMPARE(outcome.calls, 0);
    m_helper->updateState(B, 2001, true);

    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.results,
             QStringList({QStringLiteral("a@192.0.2.1:0"), QStringLiteral("b@192.0.2.2:2001")}));
}

void tst_ListenerConnectHelper::allFailAtOnce()
{
    m_target->refused = {makeIpPortKey(B, 1), makeIpPortKey(B, 2)};
    Outcome outcome;
    m_helper->tryConnectDevices(3, {device(QStringLiteral("none"), A, {}), device(QStringLiteral("refused"), B, {1, 2})},
                                5000, outcome.callback());
    // Before tryConnectDevices returned.
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.results,
             QStringList({QStringLiteral("none@192.0.2.1:0"), QStringLiteral("refused@192.0.2.2:0")}));
    QCOMPARE(m_target->calls, QList<quint16>({1, 2}));
    QVERIFY(!m_helper->hasQuery(3));
    QCOMPARE(m_helper->attemptCount(), 0);
    QTest::qWait(20);
    QCOMPARE(outcome.calls, 1);
}

void tst_ListenerConnectHelper::existingChannelIsPinged()
{
    m_target->channels.insert(makeIpPortKey(A, 7000));
    Outcome outcome;
    m_helper->tryConnectDevices(4, {device(QStringLiteral("a"), A, {7001})}, 4000, outcome.callback());
    QVERIFY(m_target->calls.isEmpty());
    QCOMPARE(m_target->pings, (QList<QPair<QString, qint32>>{qMakePair(A, 4000)}));

    m_helper->updateState(A, 7000, true);
    QCOMPARE(outcome.results, QStringList({QStringLiteral("a@192.0.2.1:7000")}));
}

void tst_ListenerConnectHelper::portWithAChannelIsSkipped()
{
    Outcome outcome;
    m_helper->tryConnectDevices(5, {device(QStringLiteral("a"), A, {1, 2, 3})}, 5000, outcome.callback());
    // Meanwhile the peer opened a channel of its own on port 2.
    m_target->channels.insert(makeIpPortKey(A, 2));
    m_helper->updateState(A, 1, false);
    QCOMPARE(m_target->calls, QList<quint16>({1, 3}));
    QCOMPARE(m_log->count(QStringLiteral("jump channel ip = 192.0.2.1, port = 2")), 1);
}

void tst_ListenerConnectHelper::sameIdTwiceGivesOnePair()
{
    Outcome outcome;
    m_helper->tryConnectDevices(6, {device(QStringLiteral("x"), A, {1}), device(QStringLiteral("x"), B, {2})}, 5000,
                                outcome.callback());
    m_helper->updateState(B, 2, true);
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.results, QStringList({QStringLiteral("x@192.0.2.2:2")}));
    // The other attempt ended with its query.
    m_helper->updateState(A, 1, false);
    QCOMPARE(outcome.calls, 1);
}

void tst_ListenerConnectHelper::reportCompletesTwoQueries()
{
    Outcome first;
    Outcome second;
    m_helper->tryConnectDevices(10, {device(QStringLiteral("a"), A, {1})}, 5000, first.callback());
    m_helper->tryConnectDevices(11, {device(QStringLiteral("b"), A, {1})}, 5000, second.callback());
    m_helper->updateState(A, 1, true);
    QCOMPARE(first.calls, 1);
    QCOMPARE(second.calls, 1);
    QCOMPARE(first.results, QStringList({QStringLiteral("a@192.0.2.1:1")}));
    QCOMPARE(second.results, QStringList({QStringLiteral("b@192.0.2.1:1")}));
}

void tst_ListenerConnectHelper::reportStates_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("expectedCallbacks");
    QTest::addColumn<int>("expectedConnects");

    QTest::newRow("pong received is reached") << int(SocketPongReceived) << int(SocketNoError) << 1 << 1;
    QTest::newRow("time-out is missed") << int(SocketFailed) << int(SocketTimeout) << 0 << 2;
    QTest::newRow("token failure is missed") << int(SocketFailed) << int(SocketTokenUpdateFailed) << 0 << 2;
    QTest::newRow("unconnected is missed") << int(SocketUnconnected) << int(SocketNoError) << 0 << 2;
    QTest::newRow("connected is ignored") << int(SocketConnected) << int(SocketNoError) << 0 << 1;
    QTest::newRow("ping sent is ignored") << int(SocketPingSent) << int(SocketNoError) << 0 << 1;
    QTest::newRow("connecting is ignored") << int(SocketConnecting) << int(SocketNoError) << 0 << 1;
}

void tst_ListenerConnectHelper::reportStates()
{
    QFETCH(int, state);
    QFETCH(int, error);
    QFETCH(int, expectedCallbacks);
    QFETCH(int, expectedConnects);

    NearfieldObserverCenter center;
    connect(&center, &NearfieldObserverCenter::socketConnectStateChange, m_helper.get(),
            &ListenerConnectHelper::onConnectStateChange);
    Outcome outcome;
    m_helper->tryConnectDevices(20, {device(QStringLiteral("a"), A, {1, 2})}, 5000, outcome.callback());

    auto reply = std::make_shared<SocketReplyImpl>();
    reply->setAddress(A, 1);
    reply->setConnectState(ConnectSocketState(state));
    reply->setErrorCode(ConnectSocketError(error));
    center.onSocketConnectStateChange(reply);

    QCOMPARE(outcome.calls, expectedCallbacks);
    QCOMPARE(m_target->calls.size(), expectedConnects);
}

void tst_ListenerConnectHelper::managerGone()
{
    m_target.reset();
    Outcome outcome;
    m_helper->tryConnectDevices(21, {device(QStringLiteral("a"), A, {1})}, 5000, outcome.callback());
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.results, QStringList({QStringLiteral("a@192.0.2.1:0")}));
    QCOMPARE(m_log->count(QStringLiteral("manager is null")), 1);
}

void tst_ListenerConnectHelper::timeLimit_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QList<qint64>>("portCounts");
    QTest::addColumn<int>("expected");

    const int intMax = std::numeric_limits<int>::max();
    QTest::newRow("1 and 3 ports") << 5000 << QList<qint64>{1, 3} << 15000;
    QTest::newRow("nothing started") << 5000 << QList<qint64>{} << 5000;
    QTest::newRow("a ping without ports") << 5000 << QList<qint64>{0} << 5000;
    QTest::newRow("product past 32 bits") << 1000000000 << QList<qint64>{3} << intMax;
    QTest::newRow("product that would wrap to 4 ms") << 858993460 << QList<qint64>{5} << intMax;
    QTest::newRow("largest time-out") << intMax << QList<qint64>{2} << intMax;
    QTest::newRow("negative time-out") << -10 << QList<qint64>{2} << 0;
}

void tst_ListenerConnectHelper::timeLimit()
{
    QFETCH(int, timeoutMs);
    QFETCH(QList<qint64>, portCounts);
    QFETCH(int, expected);
    QCOMPARE(ListenerConnectHelper::queryTimeLimitMs(timeoutMs, std::vector<qint64>(portCounts.begin(), portCounts.end())),
             expected);
}

void tst_ListenerConnectHelper::timeLimitCoversEveryPort()
{
    Outcome outcome;
    QElapsedTimer elapsed;
    elapsed.start();
    m_helper->tryConnectDevices(30, {device(QStringLiteral("one"), A, {1}), device(QStringLiteral("three"), B, {1, 2, 3})},
                                40, outcome.callback());
    QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 3000);
    // Three ports of 40 ms, not one; a coarse timer may fire a little early.
    QVERIFY2(elapsed.elapsed() >= 100, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(outcome.results, QStringList({QStringLiteral("one@192.0.2.1:0"), QStringLiteral("three@192.0.2.2:0")}));
    QCOMPARE(m_log->count(QStringLiteral("try connect devices time out, queryId = 30")), 1);
    QTest::qWait(50);
    QCOMPARE(outcome.calls, 1);
}

void tst_ListenerConnectHelper::longTimeLimitDoesNotWrap()
{
    // Guards against a 32-bit product: 5 x 858993460 ms wraps to 4 ms and ended the query at once.
    Outcome outcome;
    m_helper->tryConnectDevices(31, {device(QStringLiteral("a"), A, {1, 2, 3, 4, 5})}, 858993460, outcome.callback());
    QTest::qWait(100);
    QCOMPARE(outcome.calls, 0);
    m_helper->updateState(A, 1, true);
    QCOMPARE(outcome.results, QStringList({QStringLiteral("a@192.0.2.1:1")}));
}

void tst_ListenerConnectHelper::endedQueryDropsItsAttempts()
{
    // Guards against a timed-out query's attempt opening connections on later reports.
    Outcome outcome;
    m_helper->tryConnectDevices(32, {device(QStringLiteral("a"), A, {1, 2, 3})}, 30, outcome.callback());
    QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 3000);
    QCOMPARE(m_helper->attemptCount(), 0);

    m_helper->updateState(A, 1, false);
    m_helper->updateState(A, 1, true);
    QCOMPARE(m_target->calls, QList<quint16>({1}));
    QCOMPARE(outcome.calls, 1);
}

void tst_ListenerConnectHelper::reportDuringStart()
{
    // Guards against a report made inside connectToHost finding no query yet.
    m_target->onConnect = [this](const QString &address, quint16 port) { m_helper->updateState(address, port, true); };
    Outcome outcome;
    m_helper->tryConnectDevices(33, {device(QStringLiteral("x"), A, {1}), device(QStringLiteral("x"), A, {2})}, 5000,
                                outcome.callback());
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.results, QStringList({QStringLiteral("x@192.0.2.1:1")}));
    // The query had ended: the second device starts nothing.
    QCOMPARE(m_target->calls, QList<quint16>({1}));
    QVERIFY(!m_helper->hasQuery(33));
    QCOMPARE(m_helper->attemptCount(), 0);
    QTest::qWait(20);
    QCOMPARE(outcome.calls, 1);
}

void tst_ListenerConnectHelper::reentrantMissesSettleOnce()
{
    // Every port after the first fails inside its own connectToHost.
    m_target->onConnect = [this](const QString &address, quint16 port) {
        if (port > 1)
            m_helper->updateState(address, port, false);
    };
    Outcome outcome;
    m_helper->tryConnectDevices(34, {device(QStringLiteral("a"), A, {1, 2, 3})}, 5000, outcome.callback());
    m_helper->updateState(A, 1, false);
    QCOMPARE(m_target->calls, QList<quint16>({1, 2, 3}));
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.results, QStringList({QStringLiteral("a@192.0.2.1:0")}));
    QCOMPARE(m_helper->attemptCount(), 0);
}

void tst_ListenerConnectHelper::callbackMayStartAnotherQuery()
{
    // Guards against a report settling attempts that its own callback filed.
    Outcome second;
    bool started = false;
    ConnectHostCallback first = [&](qint64, const std::vector<std::pair<Device, quint16>> &) {
        if (!started) {
            started = true;
            m_helper->tryConnectDevices(41, {device(QStringLiteral("b"), A, {5})}, 5000, second.callback());
        }
    };
    m_helper->tryConnectDevices(40, {device(QStringLiteral("a"), A, {1})}, 5000, first);
    m_helper->updateState(A, 1, true);
    QVERIFY(started);
    QCOMPARE(second.calls, 0);
    QVERIFY(m_helper->hasQuery(41));
    QCOMPARE(m_target->calls, QList<quint16>({1, 5}));

    m_helper->updateState(A, 5, true);
    QCOMPARE(second.results, QStringList({QStringLiteral("b@192.0.2.1:5")}));
}

QTEST_GUILESS_MAIN(tst_ListenerConnectHelper)
#include "tst_listenerconnecthelper.moc"
