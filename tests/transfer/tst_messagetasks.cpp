/*
 * Drives SendMessageTask and ReciveMessageTask through channels that record what they send, with
 * the test itself reporting writes, time-outs and acknowledgements. A send task answers through
 * the observer centre: written, then acknowledged, or not written if it is refused, dropped or
 * quit. Whichever way it ends, taskFinish must come exactly once and later reports must change
 * nothing. Side supplies a channel with a token and spies on the replies, and SendFixture adds a
 * task and watches its end and its lifetime. Many checks follow a call without a wait, so they
 * also require the reply to be made within that call.
 */
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/transfer/ReciveMessageTask.h"
#include "nearfield/transfer/SendMessageTask.h"

#include "LinkedChannels.h"
#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

TokenInfo usableToken(int cipher = 1)
{
    TokenInfo token;
    token.token = QStringLiteral("test-token-0001");
    // The key length follows the cipher: 24 characters for type 2, triple DES, and 32 for the
    // others.
    token.secretKey = QStringLiteral("0123456789abcdef0123456789abcdef").left(cipher == 2 ? 24 : 32);
    token.expire = 86400000;
    token.type = cipher;
    return token;
}

Json::Value header(const char *value)
{
    Json::Value object;
    object["kind"] = value;
    return object;
}

// The time-out set here is expected again on the package body that the send task queues.
std::shared_ptr<MessageDataImpl> messageData(const QString &eventData, bool encrypt = false, int timeoutMs = 10000)
{
    auto data = std::make_shared<MessageDataImpl>();
    data->setEventData(eventData);
    data->setHeaderData(header("note"));
    data->setEncrypt(encrypt);
    data->setTimeout(timeoutMs);
    return data;
}

// Builds the acknowledgement a peer would return. It carries the id of the sender's task, which is
// how the channel finds the task to end, and an error number only when the code is 1.
std::shared_ptr<BasePackage> ackPackage(qint64 taskId, qint32 code)
{
    SentPackage sent;
    sent.headerType = qint32(ProtocolType::Ack);
    sent.taskId = taskId;
    sent.body = std::make_shared<AdaptDataPackage>();
    sent.body->setAdaptType(AdaptType::Message);
    AckInfo ack;
    ack.code = code;
    ack.error = code == 1 ? 1998 : 0;
    sent.body->setData(buildAckJson(ack));
    return LinkedChannel::toPackage(sent);
}

// Keeps the order of arrival, so comparing with a list checks the sequence of replies as well as
// their number.
QList<int> results(const QSignalSpy &spy)
{
    QList<int> seen;
    for (const QList<QVariant> &args : spy)
        seen.append(int(args.at(0).value<MessageReply>().getResult()));
    return seen;
}

// An admitted side whose sends are caught and whose replies are recorded.
struct Side : ChannelSide
{
    // The spies attach to the observer centre as soon as the base class has made the services,
    // before a channel is initialised or a task added, so no reply can be missed.
    explicit Side(quint16 seed)
        : ChannelSide(seed)
        , sent(services.observerCenter.get(), &NearfieldObserverCenter::sendMessageStateChange)
        , received(services.observerCenter.get(), &NearfieldObserverCenter::reciveMessageStateChange)
    {
    }
    // Hands over the token directly once init has succeeded; with init failed no token is set and
    // the result is false. The tests count exactly one sent package for a message, so nothing
    // else, such as an auth request, may go out ahead of it.
    bool up()
    {
        if (!init(-1))
            return false;
        channel->onUpdateToken(usableToken());
        return true;
    }

    QSignalSpy sent;
    QSignalSpy received;
};

// Adds a send task and hands it back with a spy on its terminal signal.
struct SendFixture
{
    // The spy on taskFinish is in place before addTask, because a refused message ends its task
    // inside that call and a later spy would count 0.
    SendFixture(Side &side, const std::shared_ptr<MessageDataImpl> &data)
        : task(std::make_shared<SendMessageTask>(side.channel, 0, data))
        , finished(task.get(), &Task::taskFinish)
        , watch(task)
    {
        side.channel->addTask(task);
        id = task->getTaskId();
    }
    // The test's share goes; only the registry may keep the task alive after this.
    void release() { task.reset(); }

    // Must stay declared ahead of the spy and the weak pointer, which are initialised from it in
    // declaration order.
    std::shared_ptr<SendMessageTask> task;
    QSignalSpy finished;
    // Tells when the task is destroyed without keeping it alive.
    std::weak_ptr<SendMessageTask> watch;
    qint64 id = 0;
};

} // namespace

class tst_MessageTasks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void writtenThenAcknowledged_data();
    void writtenThenAcknowledged();
    void anyAckCodeReportsAcknowledged_data();
    void anyAckCodeReportsAcknowledged();
    void writeReportedTwiceRepliesOnce();
    void notWrittenReportsFailure_data();
    void notWrittenReportsFailure();
    void quitWhileWaitingReportsFailure_data();
    void quitWhileWaitingReportsFailure();
    void oversizedMessageRefusedBeforeQueueing_data();
    void oversizedMessageRefusedBeforeQueueing();
    void worstCaseCoversEveryCipher_data();
    void worstCaseCoversEveryCipher();
    void receivedWithoutObserverStillAcknowledgedAndEnds();
    void unreadableMessageBodyDropped();
    void taskWithoutChannelEnds();
};

void tst_MessageTasks::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_MessageTasks::writtenThenAcknowledged_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("plain, default time-out") << false << 10000;
    QTest::newRow("encrypted, short time-out") << true << 2500;
}

void tst_MessageTasks::writtenThenAcknowledged()
{
    QFETCH(bool, encrypt);
    QFETCH(int, timeoutMs);
    Side a(11), b(12);
    QVERIFY(a.up());
    QVERIFY(b.up());
    link(a, b);

    SendFixture send(a, messageData(QStringLiteral("hello b"), encrypt, timeoutMs));
    QVERIFY(send.id != 0);
    // The message is queued within addTask; no event loop has run yet.
    QCOMPARE(a.channel->sentPackages.size(), size_t(1));
    const SentPackage &message = a.channel->sentPackages[0];
    QCOMPARE(message.headerType, qint32(ProtocolType::Common));
    QCOMPARE(message.taskId, send.id);
    QCOMPARE(message.body->getAdaptType(), AdaptType::Message);
    QCOMPARE(message.body->getPriority(), SendPriority::Request);
    QCOMPARE(message.body->getEncrypt(), encrypt);
    QCOMPARE(message.body->getTimeout(), timeoutMs);

    // Stands for the channel reporting that the frame has been written. Only the written reply may
    // be there right after it, as the acknowledgement has to come from b through the event loop.
    a.channel->onSendTaskDataFinish(send.id);
    QCOMPARE(results(a.sent), QList<int>{MessageWritten});

    // b receives, acknowledges under a's id and delivers; the ack ends a's task.
    QTRY_COMPARE(a.sent.count(), 2);
    QCOMPARE(results(a.sent), (QList<int>{MessageWritten, MessageAcknowledged}));
    // Both replies repeat the text and header of the message, so an observer can tell what they
    // are about without keeping it.
    for (const QList<QVariant> &args : qAsConst(a.sent)) {
        const MessageReply reply = args.at(0).value<MessageReply>();
        QCOMPARE(reply.getTaskId(), send.id);
        QCOMPARE(reply.getEventData(), QStringLiteral("hello b"));
        QCOMPARE(reply.getHeader(), header("note"));
        QCOMPARE(reply.getIp(), QStringLiteral("127.0.0.1"));
    }
    QCOMPARE(send.finished.count(), 1);

    QCOMPARE(b.received.count(), 1);
    const MessageReply delivered = b.received.at(0).at(0).value<MessageReply>();
    QCOMPARE(delivered.getResult(), MessageReceived);
    QCOMPARE(delivered.getTaskId(), send.id);
    QCOMPARE(delivered.getEventData(), QStringLiteral("hello b"));
    QCOMPARE(delivered.getHeader(), header("note"));
    // One package from b: it acknowledges the message and sends nothing else.
    QCOMPARE(b.channel->sentPackages.size(), size_t(1));
    const SentPackage &ackSent = b.channel->sentPackages[0];
    QCOMPARE(ackSent.headerType, qint32(ProtocolType::Ack));
    QCOMPARE(ackSent.taskId, send.id);
    QCOMPARE(ackSent.body->getAdaptType(), AdaptType::Message);
    QCOMPARE(ackSent.body->getPriority(), SendPriority::Reply);
    QCOMPARE(ackSent.body->getTimeout(), 0);
    // The acknowledgement is encrypted in both rows, also when the message itself went in clear.
    QVERIFY(ackSent.body->getEncrypt());
    AckInfo ack;
    QVERIFY(parseAckJson(ackSent.body->getData(), &ack));
    QCOMPARE(ack.ver, 2);
    QCOMPARE(ack.code, 0);
    QCOMPARE(ack.msg, QStringLiteral("success"));
    QCOMPARE(ack.error, 0);

    // Stray reports after the end change nothing.
    send.task->handleSendTaskFinish(true);
    send.task->handleSendTaskFinish(false);
    send.task->handleAck(AckInfo());
    send.task->quit();
    QCOMPARE(a.sent.count(), 2);
    QCOMPARE(send.finished.count(), 1);

    send.release();
    // Waits for the last share in the task to go. If the registry still held the finished task,
    // this would time out.
    QTRY_VERIFY(send.watch.expired());
}

void tst_MessageTasks::anyAckCodeReportsAcknowledged_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("done") << 0;
    QTest::newRow("failed") << 1;
    QTest::newRow("accepted") << 2;
    QTest::newRow("unknown") << 9;
}

// The code in the acknowledgement does not affect the sender's reply. Code 1 with its error number
// and the unknown code 9 end the task as acknowledged, just as code 0 does.
void tst_MessageTasks::anyAckCodeReportsAcknowledged()
{
    QFETCH(int, code);
    Side a(13);
    QVERIFY(a.up());
    SendFixture send(a, messageData(QStringLiteral("x")));
    a.channel->onSendTaskDataFinish(send.id);
    a.channel->onPackageReady(ackPackage(send.id, code));
    QCOMPARE(results(a.sent), (QList<int>{MessageWritten, MessageAcknowledged}));
    QCOMPARE(send.finished.count(), 1);
}

void tst_MessageTasks::writeReportedTwiceRepliesOnce()
{
    // One message, one "written" reply, however often its frame's end is reported.
    Side a(16);
    QVERIFY(a.up());
    SendFixture send(a, messageData(QStringLiteral("twice")));
    a.channel->onSendTaskDataFinish(send.id);
    a.channel->onSendTaskDataFinish(send.id);
    QCOMPARE(results(a.sent), QList<int>{MessageWritten});
    // The repeated report must not have ended the task either: the acknowledgement still finds it
    // and finishes it once.
    a.channel->onPackageReady(ackPackage(send.id, 0));
    QCOMPARE(results(a.sent), (QList<int>{MessageWritten, MessageAcknowledged}));
    QCOMPARE(send.finished.count(), 1);
}

void tst_MessageTasks::notWrittenReportsFailure_data()
{
    QTest::addColumn<bool>("timedOut");
    QTest::newRow("package timed out before it was written") << true;
    QTest::newRow("package dropped by the queue") << false;
}

void tst_MessageTasks::notWrittenReportsFailure()
{
    QFETCH(bool, timedOut);
    Side a(14);
    QVERIFY(a.up());
    SendFixture send(a, messageData(QStringLiteral("lost")));
    // Two ways to the same end: the channel's own time-out call, and the failure signal emitted
    // directly on its signal object. Each must give one failure reply and finish the task.
    if (timedOut)
        a.channel->sendPackageTimeout(send.id);
    else
        Q_EMIT a.channel->getSignalObject()->sendTaskFailed(send.id);
    QCOMPARE(results(a.sent), QList<int>{MessageNotWritten});
    QCOMPARE(send.finished.count(), 1);

    // The registry has let go: a late ack reaches nobody, and the task is freed.
    a.channel->onPackageReady(ackPackage(send.id, 0));
    QCOMPARE(a.sent.count(), 1);
    send.release();
    QTRY_VERIFY(send.watch.expired());
}

void tst_MessageTasks::quitWhileWaitingReportsFailure_data()
{
    QTest::addColumn<bool>("written");
    QTest::newRow("still queued") << false;
    QTest::newRow("written, no ack yet") << true;
}

void tst_MessageTasks::quitWhileWaitingReportsFailure()
{
    // Regression: a message waiting when its channel closed never got a final reply.
    QFETCH(bool, written);
    Side a(15);
    QVERIFY(a.up());
    SendFixture send(a, messageData(QStringLiteral("pending")));
    if (written)
        a.channel->onSendTaskDataFinish(send.id);
    // Closing the channel has to quit the tasks still waiting in it, since no acknowledgement can
    // reach them any more.
    a.channel->unInit();
    // After a written reply the final one is still MessageNotWritten, so an observer can see both
    // for one message. That pair means the channel closed before the acknowledgement came.
    const QList<int> expected =
        written ? QList<int>{MessageWritten, MessageNotWritten} : QList<int>{MessageNotWritten};
    QCOMPARE(results(a.sent), expected);
    QCOMPARE(send.finished.count(), 1);
}

void tst_MessageTasks::oversizedMessageRefusedBeforeQueueing_data()
{
    // Overhead: 21-byte header and 8-byte body header around the JSON of the message.
    QTest::addColumn<qint64>("extra");
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("queued");
    // The column extra is the distance of the clear frame from the buffer size: 0 fills the buffer
    // exactly and is still queued, 1 is refused.
    QTest::newRow("plain frame of exactly the buffer") << qint64(0) << false << true;
    QTest::newRow("plain frame one byte over") << qint64(1) << false << false;
    // Padding adds at least one byte, so a frame that just fits in clear is too long once
    // encrypted.
    QTest::newRow("fits in clear, not with cipher padding") << qint64(0) << true << false;
    // AES padding adds 16 bytes at most, so a message 16 bytes shorter fits whatever its length.
    QTest::newRow("encrypted with room for the padding") << qint64(-16) << true << true;
    QTest::newRow("two buffers' worth") << qint64(ReceiveBufferSize) << false << false;
}

void tst_MessageTasks::oversizedMessageRefusedBeforeQueueing()
{
    // Regression: a message the peer can never buffer was sent, and the peer dropped the connection.
    QFETCH(qint64, extra);
    QFETCH(bool, encrypt);
    QFETCH(bool, queued);
    auto data = messageData(QString());
    // Measured with an empty text. Each 'a' then adds one byte to the JSON, as it needs no escape,
    // so the clear frame comes to overhead + (ReceiveBufferSize - overhead + extra) =
    // ReceiveBufferSize + extra.
    const qint64 overhead = PackageHeaderLength + AdaptBodyHeaderSize + data->toJsonBytes().size();
    data->setEventData(QString(int(ReceiveBufferSize - overhead + extra), QLatin1Char('a')));
    data->setEncrypt(encrypt);

    Side a(16);
    QVERIFY(a.up());
    SendFixture send(a, data);
    QCOMPARE(a.channel->sentPackages.size(), size_t(queued ? 1 : 0));
    // A queued message has no reply yet, because nothing has reported it written.
    if (queued) {
        QVERIFY(a.sent.isEmpty());
        QCOMPARE(send.finished.count(), 0);
    } else {
        QCOMPARE(results(a.sent), QList<int>{MessageNotWritten});
        // Even a message that never reached the queue is reported under its own id, so the caller
        // can match the refusal.
        QCOMPARE(a.sent.at(0).at(0).value<MessageReply>().getTaskId(), send.id);
        QCOMPARE(send.finished.count(), 1);
    }
}

void tst_MessageTasks::worstCaseCoversEveryCipher_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<bool>("exact");
    // Only AES meets the bound exactly. For example, 20 bytes grow to 32 in its 16-byte blocks and
    // to 24 in the 8-byte blocks of triple DES, while RC4, a stream cipher, leaves them at 20.
    QTest::newRow("AES, the widest padding") << 1 << true;
    QTest::newRow("triple DES") << 2 << false;
    QTest::newRow("RC4") << 3 << false;
}

// worstCaseFrameSize sees the body but not the key, so its answer has to hold for each cipher. The
// test packs real frames and compares their length with it; a bound that is too low would let a
// message through that the peer cannot buffer.
void tst_MessageTasks::worstCaseCoversEveryCipher()
{
    QFETCH(int, cipher);
    QFETCH(bool, exact);
    NearfieldPackProcesser packer;
    QVERIFY(packer.setKey(usableToken(cipher)));
    // Sizes 1 to 70 cover each remainder of a 16-byte block several times, including the full
    // blocks, where padding adds a whole block more.
    for (int size = 1; size <= 70; ++size) {
        auto body = std::make_shared<AdaptDataPackage>();
        body->setAdaptType(AdaptType::Message);
        body->setData(QByteArray(size, 'm'));
        body->setEncrypt(true);
        auto package = std::make_shared<NearfieldPackage>();
        package->setHeaderType(ProtocolType::Common);
        package->setTaskId(5);
        package->setEncrypted(true);
        package->setAdaptPackage(body);
        QByteArray frame;
        QVERIFY(packer.pack(package, frame));
        const qint64 bound = SendMessageTask::worstCaseFrameSize(*body);
        QVERIFY2(frame.size() <= bound, qPrintable(QStringLiteral("size %1: %2 > %3").arg(size).arg(frame.size()).arg(bound)));
        if (exact)
            QCOMPARE(qint64(frame.size()), bound);
        // The flag is held by both the body, which the bound is computed from, and the package, so
        // the two are switched together.
        body->setEncrypt(false);
        package->setEncrypted(false);
        frame.clear();
        QVERIFY(packer.pack(package, frame));
        // Without encryption there is no padding to allow for, and the size must be exact
        // whichever cipher the key is for.
        QCOMPARE(qint64(frame.size()), SendMessageTask::worstCaseFrameSize(*body));
    }
}

void tst_MessageTasks::receivedWithoutObserverStillAcknowledgedAndEnds()
{
    Side b(17);
    // Taken away after the spies were attached but before the channel is initialised, so the task
    // runs with nobody to deliver to.
    b.services.observerCenter.reset();
    QVERIFY(b.up());
    auto task = std::make_shared<ReciveMessageTask>(b.channel, 4242, messageData(QStringLiteral("to nobody")));
    QSignalSpy finished(task.get(), &Task::taskFinish);
    b.channel->addTask(task);
    // The acknowledgement goes out under 4242, the id given to the task, even though no observer
    // got the message.
    QCOMPARE(b.channel->sentPackages.size(), size_t(1));
    QCOMPARE(b.channel->sentPackages[0].taskId, qint64(4242));
    QCOMPARE(finished.count(), 1);
    // Starting a finished task again must not end it a second time.
    task->start();
    QCOMPARE(finished.count(), 1);
}

void tst_MessageTasks::unreadableMessageBodyDropped()
{
    Side b(18);
    QVERIFY(b.up());
    SentPackage sent;
    sent.headerType = qint32(ProtocolType::Common);
    sent.taskId = 77;
    sent.body = std::make_shared<AdaptDataPackage>();
    sent.body->setAdaptType(AdaptType::Message);
    sent.body->setData("not json");
    b.channel->onPackageReady(LinkedChannel::toPackage(sent));
    // A body that does not parse gets neither an acknowledgement nor a delivery.
    QVERIFY(b.channel->sentPackages.empty());
    QVERIFY(b.received.isEmpty());
}

void tst_MessageTasks::taskWithoutChannelEnds()
{
    std::shared_ptr<SendMessageTask> task;
    {
        // The inner scope destroys the side, and with it the side's share in the channel, before
        // the task is started. The task was never added to the channel.
        Side a(19);
        QVERIFY(a.up());
        task = std::make_shared<SendMessageTask>(a.channel, 9, messageData(QStringLiteral("orphan")));
    }
    QSignalSpy finished(task.get(), &Task::taskFinish);
    task->start();
    // The first start finds no channel and has to end the task rather than leave it waiting; the
    // second must add no further taskFinish.
    task->start();
    QCOMPARE(finished.count(), 1);
}

QTEST_MAIN(tst_MessageTasks)
#include "tst_messagetasks.moc"
