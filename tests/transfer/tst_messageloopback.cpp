/*
 * Sends a message between a client and a server channel joined by ChannelLoopback, in both
 * directions, in clear and encrypted. The sender must get two replies, written and then
 * acknowledged, and the receiver one delivery, all under the same task id. Each row gets a new
 * loopback from init(), and connectPair() must succeed before anything is sent. The server's
 * direction needs an extra message from the client first.
 */
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/SocketServerService.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/SendMessageTask.h"

#include "ChannelLoopback.h"
#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

const QString kLocalToken = QStringLiteral("Mq4sEf7hIj1lMn5z");
const QString kLocalSecret = QStringLiteral("k8X3g4F6x4J7i1I9p4U9t6Q8n1L9a2N3");

using Device = ChannelDevice;

std::shared_ptr<MessageDataImpl> messageData(const QString &eventData, bool encrypt)
{
    auto data = std::make_shared<MessageDataImpl>();
    data->setEventData(eventData);
    Json::Value header;
    header["from"] = "loopback";
    data->setHeaderData(header);
    data->setEncrypt(encrypt);
    return data;
}

// The task is built with id 0 and its id is read only after addTask; the test requires it to be
// non-zero.
qint64 send(Device &from, const QString &text, bool encrypt)
{
    auto task = std::make_shared<SendMessageTask>(from.channel, 0, messageData(text, encrypt));
    from.channel->addTask(task);
    return task->getTaskId();
}

} // namespace

class tst_MessageLoopback : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void messageAndAcknowledgement_data();
    void messageAndAcknowledgement();

private:
    std::unique_ptr<ChannelLoopback> m_loopback;
};

void tst_MessageLoopback::initTestCase()
{
    // Asked for before any channel exists; the returned object is not used here.
    NearObjectManager::instance();
    // The spies keep MessageReply in QVariants, which needs the type to be known to Qt's meta-type
    // system.
    registerReplyTypes();
}

void tst_MessageLoopback::init()
{
    m_loopback = std::make_unique<ChannelLoopback>(kLocalToken, kLocalSecret);
    QVERIFY(m_loopback->port() != 0);
}

void tst_MessageLoopback::cleanup()
{
    // The two devices are locals of the test function, so they are destroyed before the loopback
    // they were connected through.
    m_loopback.reset();
}

void tst_MessageLoopback::messageAndAcknowledgement_data()
{
    QTest::addColumn<bool>("fromServer");
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("client to server, plain") << false << false;
    QTest::newRow("client to server, encrypted") << false << true;
    QTest::newRow("server to client, plain") << true << false;
    QTest::newRow("server to client, encrypted") << true << true;
}

void tst_MessageLoopback::messageAndAcknowledgement()
{
    QFETCH(bool, fromServer);
    QFETCH(bool, encrypt);
    Device client(31), server(32);
    QVERIFY(m_loopback->connectPair(client, server));
    // Connecting is not enough: sending waits until both ends have a channel and the client has
    // learnt a non-zero host version.
    QTRY_VERIFY(server.channel && client.channel && client.channel->getHostVersion() != 0);

    if (fromServer) {
        // The server has no token of its own until the client has offered one.
        send(client, QStringLiteral("hello"), false);
        // Two replies mean that the client's message has been acknowledged, so this first exchange
        // is over before the server sends.
        QTRY_COMPARE(client.messagesSent.count(), 2);
        QTRY_VERIFY(server.channel->hasPublishedToken());
        client.messagesSent.clear();
        server.messagesReceived.clear();
    }
    // From here on the checks speak of sender and receiver only, so one body serves both
    // directions.
    Device &from = fromServer ? server : client;
    Device &to = fromServer ? client : server;
    // The text holds letters outside ASCII, so a wrong text conversion on either side changes the
    // delivered string.
    const QString text = QStringLiteral("message with ünïcode, %1").arg(encrypt ? "enciphered" : "in clear");
    const qint64 id = send(from, text, encrypt);
    QVERIFY(id != 0);

    QTRY_COMPARE(from.messagesSent.count(), 2);
    QCOMPARE(from.messagesSent.at(0).at(0).value<MessageReply>().getResult(), MessageWritten);
    QCOMPARE(from.messagesSent.at(1).at(0).value<MessageReply>().getResult(), MessageAcknowledged);
    for (const QList<QVariant> &args : qAsConst(from.messagesSent))
        QCOMPARE(args.at(0).value<MessageReply>().getTaskId(), id);

    // There is no wait here: once the sender has its acknowledgement, the receiver must already
    // have delivered the message.
    QCOMPARE(to.messagesReceived.count(), 1);
    const MessageReply delivered = to.messagesReceived.at(0).at(0).value<MessageReply>();
    QCOMPARE(delivered.getResult(), MessageReceived);
    QCOMPARE(delivered.getTaskId(), id);
    QCOMPARE(delivered.getEventData(), text);
    QCOMPARE(QString::fromStdString(delivered.getHeader()["from"].asString()), QStringLiteral("loopback"));

    // Nothing further arrives for the ended task.
    QTest::qWait(50);
    // The wait above runs the event loop, so a repeated reply or delivery would have been recorded
    // by now.
    QCOMPARE(from.messagesSent.count(), 2);
    QCOMPARE(to.messagesReceived.count(), 1);
}

QTEST_MAIN(tst_MessageLoopback)
#include "tst_messageloopback.moc"
