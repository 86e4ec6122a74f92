// Messages end to end through the manager: devices are managers in this process with their own
// id seeds, joined over loopback and admitted by the local delegate.
#include "ManagerPeer.h"
#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Rk7vQ2mX9pL4sT1w")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("b3N9xK2qW7eR5tY1uI8oP4aS6dF0gH3j")}};

struct Peer : ManagerPeer
{
    explicit Peer(quint16 seed)
        : ManagerPeer(seed, kSettings)
    {
    }
};

MessageData message(const QString &text, bool encrypt, int serial)
{
    MessageData data;
    data.setEventData(text);
    data.setEncrypt(encrypt);
    Json::Value header;
    header["serial"] = serial;
    header["kind"] = "e2e";
    data.setHeaderData(header);
    return data;
}

QList<int> results(const Peer &peer)
{
    QList<int> list;
    for (int i = 0; i < peer.messagesSent.count(); ++i)
        list.append(int(peer.messageSentAt(i).getResult()));
    return list;
}

} // namespace

class tst_MessageEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void messageBothWays_data();
    void messageBothWays();
    void listenerSpeaksFirst_data();
    void listenerSpeaksFirst();
    void oversizedMessageIsRefused();
    void threeDevicesOneWithoutChannel();
};

void tst_MessageEndToEnd::initTestCase()
{
    registerReplyTypes();
}

void tst_MessageEndToEnd::messageBothWays_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << false << QStringLiteral("hello");
    QTest::newRow("encrypted") << true << QStringLiteral("hello");
    QTest::newRow("plain, not ascii") << false << QStringLiteral("grüße, 你好, ✓");
    QTest::newRow("encrypted, not ascii") << true << QStringLiteral("grüße, 你好, ✓");
    // Several reads on the receiving side, and a cipher text well past one block.
    QTest::newRow("encrypted, 300 KiB") << true << QString(300 * 1024, QLatin1Char('m'));
}

void tst_MessageEndToEnd::messageBothWays()
{
    QFETCH(bool, encrypt);
    QFETCH(QString, text);
    Peer a(0x3101);
    Peer b(0x3102);
    const quint16 port = b.manager.startService(0);
    QVERIFY(port);
    QVERIFY(connectManager(a, port));

    // A to B: written, then acknowledged, both under the id sendData gave.
    const qint64 id = a.manager.sendData(message(text, encrypt, 1), {loopbackDevice(port)});
    QVERIFY(id != 0);
    QTRY_COMPARE_WITH_TIMEOUT(a.messagesSent.count(), 2, 10000);
    QCOMPARE(results(a), (QList<int>{MessageWritten, MessageAcknowledged}));
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(a.messageSentAt(i).getTaskId(), id);
        QCOMPARE(a.messageSentAt(i).getIp(), QStringLiteral("127.0.0.1"));
        QCOMPARE(a.messageSentAt(i).getPort(), port);
    }
    QTRY_COMPARE(b.messagesReceived.count(), 1);
    const MessageReply delivered = b.messageReceivedAt(0);
    QCOMPARE(delivered.getResult(), MessageReceived);
    QCOMPARE(delivered.getEventData(), text);
    QCOMPARE(delivered.getHeader()["serial"].asInt(), 1);
    QCOMPARE(QString::fromStdString(delivered.getHeader()["kind"].asString()), QStringLiteral("e2e"));

    // B answers over the channel the message came on, addressed as the host sees it.
    const Device back{QStringLiteral("a"), delivered.getIp(), {delivered.getPort()}};
    const qint64 answerId = b.manager.sendData(message(QStringLiteral("re: ") + text, encrypt, 2), {back});
    QVERIFY(answerId != 0);
    QTRY_COMPARE_WITH_TIMEOUT(b.messagesSent.count(), 2, 10000);
    QCOMPARE(results(b), (QList<int>{MessageWritten, MessageAcknowledged}));
    QCOMPARE(b.messageSentAt(1).getTaskId(), answerId);
    QTRY_COMPARE(a.messagesReceived.count(), 1);
    QCOMPARE(a.messageReceivedAt(0).getEventData(), QStringLiteral("re: ") + text);
    QCOMPARE(a.messageReceivedAt(0).getHeader()["serial"].asInt(), 2);
    QCOMPARE(a.messageReceivedAt(0).getPort(), port);

    // Each task ended once: nothing further arrives.
    QTest::qWait(100);
    QCOMPARE(a.messagesSent.count(), 2);
    QCOMPARE(b.messagesSent.count(), 2);
    QCOMPARE(a.messagesReceived.count(), 1);
    QCOMPARE(b.messagesReceived.count(), 1);
}

void tst_MessageEndToEnd::listenerSpeaksFirst_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void tst_MessageEndToEnd::listenerSpeaksFirst()
{
    // Regression: the accepting side that sent before the peer's first auth request ended the
    // connection with error 24; now it waits for that request.
    QFETCH(bool, encrypt);
    Peer a(0x3201);
    Peer b(0x3202);
    const quint16 port = b.manager.startService(0);
    QVERIFY(connectManager(a, port));
    QTRY_COMPARE(testing::managerImpl(b.manager)->channelCount(), 1);
    QSignalSpy statesB(&b.manager, &NearFieldManager::socketConnectStateChange);

    const Device toA{QStringLiteral("a"), QStringLiteral("127.0.0.1"), {}};
    const qint64 first = b.manager.sendData(message(QStringLiteral("first"), encrypt, 1), {toA});
    QVERIFY(first != 0);
    QTest::qWait(50);
    // The connecting side's own message brings the request both sides need.
    a.manager.sendData(message(QStringLiteral("second"), encrypt, 2), {loopbackDevice(port)});

    QTRY_COMPARE_WITH_TIMEOUT(b.messagesSent.count(), 2, 10000);
    QCOMPARE(results(b), (QList<int>{MessageWritten, MessageAcknowledged}));
    QCOMPARE(b.messageSentAt(1).getTaskId(), first);
    QTRY_COMPARE_WITH_TIMEOUT(a.messagesSent.count(), 2, 10000);
    QCOMPARE(results(a), (QList<int>{MessageWritten, MessageAcknowledged}));
    QTRY_COMPARE(a.messagesReceived.count(), 1);
    QCOMPARE(a.messageReceivedAt(0).getEventData(), QStringLiteral("first"));
    QTRY_COMPARE(b.messagesReceived.count(), 1);
    QCOMPARE(b.messageReceivedAt(0).getEventData(), QStringLiteral("second"));
    for (const QList<QVariant> &arguments : statesB)
        QVERIFY(arguments.at(0).value<SocketReply>().getConnectState() != SocketFailed);
}

void tst_MessageEndToEnd::oversizedMessageIsRefused()
{
    // A frame the peer's 1 MiB receive buffer could never hold is refused before it is queued.
    Peer a(0x3301);
    Peer b(0x3302);
    const quint16 port = b.manager.startService(0);
    QVERIFY(connectManager(a, port));
    const qint64 id = a.manager.sendData(message(QString(1100 * 1024, QLatin1Char('x')), false, 1), {loopbackDevice(port)});
    QTRY_COMPARE(a.messagesSent.count(), 1);
    QCOMPARE(a.messageSentAt(0).getResult(), MessageNotWritten);
    QCOMPARE(a.messageSentAt(0).getTaskId(), id);

    // The channel still carries the next message.
    a.manager.sendData(message(QStringLiteral("small"), false, 2), {loopbackDevice(port)});
    QTRY_COMPARE_WITH_TIMEOUT(a.messagesSent.count(), 3, 10000);
    QCOMPARE(results(a), (QList<int>{MessageNotWritten, MessageWritten, MessageAcknowledged}));
    QTRY_COMPARE(b.messagesReceived.count(), 1);
    QCOMPARE(b.messageReceivedAt(0).getEventData(), QStringLiteral("small"));
}

void tst_MessageEndToEnd::threeDevicesOneWithoutChannel()
{
    // A device is an address to the manager (a second port of a known address finds the same
    // channel), so B and C listen on loopback addresses of their own.
    Peer a(0x3401);
    Peer b(0x3402);
    Peer c(0x3403);
    const QString addressB = QStringLiteral("127.0.0.2");
    const QString addressC = QStringLiteral("127.0.0.3");
    const quint16 portB = b.manager.startService(0);
    const quint16 portC = c.manager.startService(0);
    QVERIFY(portB && portC);
    QVERIFY(connectManager(a, portB, addressB));
    QVERIFY(connectManager(a, portC, addressC));
    QCOMPARE(testing::managerImpl(a.manager)->channelCount(), 2);

    const Device unreached = loopbackDevice(portB, QStringLiteral("127.0.0.5"));
    const qint64 id = a.manager.sendData(message(QStringLiteral("to all"), true, 7),
                                         {loopbackDevice(portB, addressB), unreached, loopbackDevice(portC, addressC)});
    QVERIFY(id != 0);
    QTRY_COMPARE_WITH_TIMEOUT(a.messagesSent.count(), 5, 10000);

    QMap<QString, QList<int>> byDevice;
    for (int i = 0; i < a.messagesSent.count(); ++i) {
        const MessageReply reply = a.messageSentAt(i);
        QCOMPARE(reply.getTaskId(), id);
        QCOMPARE(reply.getEventData(), QStringLiteral("to all"));
        QCOMPARE(reply.getHeader()["serial"].asInt(), 7);
        byDevice[QStringLiteral("%1:%2").arg(reply.getIp()).arg(reply.getPort())].append(int(reply.getResult()));
    }
    QCOMPARE(byDevice.value(QStringLiteral("%1:%2").arg(addressB).arg(portB)),
             (QList<int>{MessageWritten, MessageAcknowledged}));
    QCOMPARE(byDevice.value(QStringLiteral("%1:%2").arg(addressC).arg(portC)),
             (QList<int>{MessageWritten, MessageAcknowledged}));
    // No channel: the device's own address and port 0.
    QCOMPARE(byDevice.value(QStringLiteral("127.0.0.5:0")), QList<int>{MessageNoChannel});
    QCOMPARE(byDevice.size(), 3);

    QTRY_COMPARE(b.messagesReceived.count(), 1);
    QTRY_COMPARE(c.messagesReceived.count(), 1);
    QCOMPARE(b.messageReceivedAt(0).getEventData(), QStringLiteral("to all"));
    QCOMPARE(c.messageReceivedAt(0).getEventData(), QStringLiteral("to all"));
    QTest::qWait(100);
    QCOMPARE(a.messagesSent.count(), 5);
    QCOMPARE(b.messagesReceived.count(), 1);
    QCOMPARE(c.messagesReceived.count(), 1);
}

QTEST_GUILESS_MAIN(tst_MessageEndToEnd)
#include "tst_messageendtoend.moc"
