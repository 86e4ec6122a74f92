/*
 * Feeds hand-built packages into a channel's onPackageReady and judges the result by three things:
 * the packages the channel sent, the signals its signal object raised, and the captured log.
 * Calling onUpdateToken is what admits the peer; until then common packages (1) and
 * acknowledgements (2) are dropped, while pings (-3), pongs (-2) and auth requests (-1) are taken.
 * Spies have to be attached before a package is delivered, because the checks follow without a
 * pass of the event loop. The last test leaves packages aside and asks directly for resume records
 * in a temporary directory.
 */
#include "nearfield/connection/AuthCheckHelper.h"
#include "nearfield/connection/NearfieldFrameCodec.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"

#include "LinkedChannels.h"
#include "StandingChannel.h"
#include "LogCapture.h"

#include "nearfield/connection/CommonBodyHandlers.h"
#include "nearfield/connection/ProtocolHandlers.h"
#include "nearfield/core/NearfieldKeys_p.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

// Takes the header type as its wire number, so a test can pass one that has no meaning, such as 7.
// Without a body the last three arguments and the body type are ignored and the package carries a
// null body, which is a case of its own in several tests.
std::shared_ptr<BasePackage> makePackage(qint32 headerType, qint64 taskId, bool withBody, AdaptType bodyType,
                                         const QByteArray &payload = QByteArray(), quint8 version = 2)
{
    auto package = std::make_shared<NearfieldPackage>();
    package->setHeaderType(protocolTypeFromWire(headerType));
    package->setTaskId(taskId);
    if (withBody) {
        auto body = std::make_shared<AdaptDataPackage>();
        body->setAdaptType(bodyType);
        body->setData(payload);
        body->setVersion(version);
        package->setAdaptPackage(body);
    }
    return package;
}

// Enough to admit a peer; its key is never used here.
TokenInfo usableToken()
{
    TokenInfo token;
    token.token = QStringLiteral("test-token-0001");
    token.expire = 86400000;
    token.type = 1;
    return token;
}

// A well-formed acknowledgement. Where it is expected to be dropped, the drop therefore can't be
// put down to a parse failure; where it is delivered, the test compares code 2 and the text again,
// so the values here and there must change together.
QByteArray ackPayload()
{
    AckInfo ack;
    ack.code = 2;
    ack.msg = QStringLiteral("accepted");
    return buildAckJson(ack);
}

// The acknowledgement that answers a type this side does not know.
void compareUnknownTypeAnswer(const SentPackage &answer, qint64 taskId, const QString &message)
{
    // A failing QCOMPARE or QVERIFY returns from this helper alone, not from the test that called
    // it. Callers therefore ask QTest::currentTestFailed() afterwards and return themselves.
    QCOMPARE(answer.headerType, qint32(ProtocolType::Ack));
    QCOMPARE(answer.taskId, taskId);
    // Encrypted even when the peer has not been admitted, unlike a pong, which leaves in the
    // clear.
    QVERIFY(answer.body->getEncrypt());
    AckInfo ack;
    QVERIFY(parseAckJson(answer.body->getData(), &ack));
    QCOMPARE(ack.code, 1);
    QCOMPARE(ack.error, 1011);
    QCOMPARE(ack.msg, message);
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row, with init and cleanup around
// each row.
class tst_ProtocolHandlers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void pingAnsweredWithPong_data();
    void pingAnsweredWithPong();
    void pingFloodQueuesOnePong();
    void pongReported();
    void unusableTypeAnswered_data();
    void unusableTypeAnswered();
    void unregisteredKindRefused_data();
    void unregisteredKindRefused();
    void unadmittedCommonAndAckDropped_data();
    void unadmittedCommonAndAckDropped();
    void admittedAckReachesRegistry();
    void operationsForUnknownFilesUnanswered();
    void authBodyReachesCheck();
    void malformedBodiesIgnored();
    void continueFloodWithoutRecords();
    void resumeRecordsStayInTheirDirectory_data();
    void resumeRecordsStayInTheirDirectory();

private:
    // Renewed for each row, so counts and searches in the log see only what that row caused.
    std::unique_ptr<LogCapture> m_log;
};

void tst_ProtocolHandlers::initTestCase()
{
    // The result is dropped: the call is made so that the manager is reached before any test body
    // runs and before the first LogCapture exists.
    NearObjectManager::instance();
}

void tst_ProtocolHandlers::init()
{
    m_log = std::make_unique<LogCapture>();
}

void tst_ProtocolHandlers::cleanup()
{
    // Ended here rather than by the next init: there the new capture would be constructed before
    // the assignment destroyed the old one, and the two would overlap.
    m_log.reset();
}

void tst_ProtocolHandlers::pingAnsweredWithPong_data()
{
    QTest::addColumn<bool>("withBody");
    QTest::addColumn<quint8>("bodyVersion");
    QTest::addColumn<qint8>("reported");
    // The version column is unused in this row, since without a body there is nowhere to put it;
    // the channel then reports 1.
    QTest::newRow("no body reads as version 1") << false << quint8(0) << qint8(1);
    QTest::newRow("version 2") << true << quint8(2) << qint8(2);
    QTest::newRow("version 3 passed on") << true << quint8(3) << qint8(3);
}

void tst_ProtocolHandlers::pingAnsweredWithPong()
{
    QFETCH(bool, withBody);
    QFETCH(quint8, bodyVersion);
    QFETCH(qint8, reported);
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    QSignalSpy pings(side.channel->getSignalObject(), &CommonSignalObject::receivePing);

    // Ping needs no admission.
    side.channel->onPackageReady(makePackage(-3, 77, withBody, AdaptType::Message, {}, bodyVersion));
    // The signal and the answer both happen inside onPackageReady, so neither check has to wait.
    QCOMPARE(pings.count(), 1);
    QCOMPARE(pings.at(0).at(0).value<qint8>(), reported);
    QCOMPARE(side.channel->sentPackages.size(), size_t(1));
    const SentPackage &pong = side.channel->sentPackages[0];
    QCOMPARE(pong.headerType, qint32(ProtocolType::Pong));
    QCOMPARE(pong.taskId, qint64(77));
    // No token has been set on this channel. The pong leaves unencrypted and empty, with no
    // timeout and at control priority, and is tied to its ping by the task id alone.
    QVERIFY(!pong.body->getEncrypt());
    QVERIFY(pong.body->getData().isEmpty());
    QCOMPARE(pong.body->getTimeout(), 0);
    QCOMPARE(pong.body->getPriority(), SendPriority::Control);
}

void tst_ProtocolHandlers::pingFloodQueuesOnePong()
{
    // Regression: every ping queued a pong of its own, so a peer that pings without reading
    // what it gets grew the send queue without bound, before ever authenticating.
    StandingChannel standing;
    // The magic bytes mark a frame, so counting them in what the socket was given counts the
    // frames written.
    const QByteArray magic = NearfieldFrameCodec::magicBytes();
    // The loop does not return to the event loop, so 200 pings with the ids 5000 to 5199 come in
    // before this thread handles anything else.
    for (int i = 0; i < 200; ++i)
        standing.channel->onPackageReady(makePackage(-3, 5000 + i, false, AdaptType::Message));
    // This is satisfied as soon as the count reaches 1, even if more were to follow. The same
    // comparison after the writes have been reported is what proves that no second pong was
    // waiting.
    QTRY_COMPARE(standing.socket->written.count(magic), 1);
    // The header type sits at offset 19 of the frame as a signed byte, hence the cast before
    // comparing it with a negative value.
    QCOMPARE(qint8(standing.socket->written.at(19)), qint8(ProtocolType::Pong));

    // Written through: the pong that was waiting was the last one, and the next ping is
    // answered as before.
    for (int i = 0; i < 5; ++i) {
        // Plays the socket's part by reporting everything written so far as gone. Five rounds with
        // 20 ms each give a queued pong the chance to come out.
        Q_EMIT standing.socket->byteWritten(standing.socket->written.size());
        QTest::qWait(20);
    }
    QCOMPARE(standing.socket->written.count(magic), 1);
    standing.channel->onPackageReady(makePackage(-3, 6000, false, AdaptType::Message));
    QTRY_COMPARE(standing.socket->written.count(magic), 2);
    QVERIFY(standing.channel);
    // The flood must not cost the peer its connection either: the channel still exists and has
    // reported no failure.
    QCOMPARE(standing.failures, 0);
}

void tst_ProtocolHandlers::pongReported()
{
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    QSignalSpy pongs(side.channel->getSignalObject(), &CommonSignalObject::receivePong);
    side.channel->onPackageReady(makePackage(-2, 78, true, AdaptType::Message, {}, 2));
    // A pong without a body reads as version 1, the same default as for a ping.
    side.channel->onPackageReady(makePackage(-2, 79, false, AdaptType::None));
    QCOMPARE(pongs.count(), 2);
    QCOMPARE(pongs.at(0).at(0).toLongLong(), 78);
    QCOMPARE(pongs.at(0).at(1).value<qint8>(), qint8(2));
    QCOMPARE(pongs.at(1).at(1).value<qint8>(), qint8(1));
    // A pong must not be answered. If it were, two sides could keep replying to each other without
    // end.
    QVERIFY(side.channel->sentPackages.empty());
}

void tst_ProtocolHandlers::unusableTypeAnswered_data()
{
    QTest::addColumn<qint32>("headerType");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<bool>("withBody");
    QTest::addColumn<QString>("message");
    // QTestData stores a string literal as a QString, which is what the message column is declared
    // to hold.
    QTest::newRow("header type 7") << 7 << false << false << "Unknown L1 type";
    QTest::newRow("header type 0 with a message body") << 0 << false << true << "Unknown L1 type";
    // Auth packages are taken before admission, so this one gets as far as its body type and is
    // answered although no token was set.
    QTest::newRow("auth with body type 0") << -1 << false << true << "Unknown L2 type";
    // Needs admission: the same package from a peer without a token is dropped with no answer, as
    // unadmittedCommonAndAckDropped shows.
    QTest::newRow("admitted common with body type 0") << 1 << true << true << "Unknown L2 type";
}

void tst_ProtocolHandlers::unusableTypeAnswered()
{
    QFETCH(qint32, headerType);
    QFETCH(bool, admitted);
    QFETCH(bool, withBody);
    QFETCH(QString, message);
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    if (admitted)
        side.channel->onUpdateToken(usableToken());
    // Picks the part that is wrong from the expected text. "Unknown L2 type" gives a body of type
    // None under a known header; "Unknown L1 type" gives a Message body, or none at all, so that
    // the header alone is at fault.
    const bool l2 = message.contains("L2");
    side.channel->onPackageReady(makePackage(headerType, 90, withBody, l2 ? AdaptType::None : AdaptType::Message));
    QCOMPARE(side.channel->sentPackages.size(), size_t(1));
    compareUnknownTypeAnswer(side.channel->sentPackages[0], 90, message);
    if (QTest::currentTestFailed())
        return;
    // The refusal is logged as well as answered.
    QVERIFY(m_log->lines().join('\n').contains("an unrecognized command was received"));
}

void tst_ProtocolHandlers::unregisteredKindRefused_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("withRegistry");
    // Without a registry any kind is unknown, so two kinds stand for this case. With one, each of
    // the six kinds is left out in turn.
    QTest::newRow("message, no registry") << int(AdaptType::Message) << false;
    QTest::newRow("file request, no registry") << int(AdaptType::StreamInfo) << false;
    QTest::newRow("message") << int(AdaptType::Message) << true;
    QTest::newRow("block") << int(AdaptType::StreamBlock) << true;
    QTest::newRow("file request") << int(AdaptType::StreamInfo) << true;
    QTest::newRow("cancel") << int(AdaptType::StreamCancel) << true;
    QTest::newRow("pause") << int(AdaptType::StreamPause) << true;
    QTest::newRow("continue") << int(AdaptType::StreamContinue) << true;
}

void tst_ProtocolHandlers::unregisteredKindRefused()
{
    // A kind the layers above did not register is one this side does not know: answered as
    // body type 0 is, and the connection goes on taking what it does handle.
    QFETCH(int, kind);
    QFETCH(bool, withRegistry);
    const AdaptType refusedKind = AdaptType(kind);
    // The kind used for the second package must differ from the refused one: refusing Message uses
    // StreamInfo, refusing StreamPause uses Message.
    const AdaptType otherKind = refusedKind == AdaptType::Message ? AdaptType::StreamInfo : AdaptType::Message;
    // Filled by the handlers through a reference. Being declared before the registry and the
    // channel, it is destroyed after both.
    QList<QPair<int, qint64>> handled;
    auto handlers = std::make_shared<CommonBodyHandlers>();
    // Walks the kinds by number from Message to StreamContinue and registers a handler for all but
    // the refused one. The handler holds the number by value, because the loop variable is gone by
    // the time it runs.
    for (int each = int(AdaptType::Message); each <= int(AdaptType::StreamContinue); ++each) {
        if (each == kind)
            continue;
        handlers->registerHandler(AdaptType(each),
                                  [&handled, each](qint64 taskId, const std::shared_ptr<ConnectChannel> &,
                                                   const std::shared_ptr<AdaptDataPackage> &) {
                                      handled.append({each, taskId});
                                  });
    }
    ChannelSide side(1);
    // Put into the services before init, which is when the channel is handed them.
    side.services.commonBodyHandlers = withRegistry ? handlers : nullptr;
    QVERIFY(side.init(-1));
    side.channel->onUpdateToken(usableToken());

    side.channel->onPackageReady(makePackage(1, 97, true, refusedKind, "{}"));
    // The refused kind must not fall through to the handler of some other kind.
    QVERIFY(handled.isEmpty());
    QCOMPARE(side.channel->sentPackages.size(), size_t(1));
    compareUnknownTypeAnswer(side.channel->sentPackages[0], 97, QStringLiteral("Unknown L2 type"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_log->lines().join('\n').contains("an unrecognized command was received"));

    // Still sound: a registered kind reaches its handler and a ping is answered.
    side.channel->onPackageReady(makePackage(1, 98, true, otherKind, "{}"));
    side.channel->onPackageReady(makePackage(-3, 99, false, AdaptType::Message));
    if (withRegistry)
        QCOMPARE(handled, (QList<QPair<int, qint64>>{{int(otherKind), 98}}));
    // With a registry, package 98 reaches its handler, leaving the refusal and the pong: 2.
    // Without one, 98 is refused too, which makes 3.
    QCOMPARE(side.channel->sentPackages.size(), size_t(withRegistry ? 2 : 3));
    QCOMPARE(side.channel->sentPackages.back().headerType, qint32(ProtocolType::Pong));
    QVERIFY(side.channel->isConnected());
}

void tst_ProtocolHandlers::unadmittedCommonAndAckDropped_data()
{
    QTest::addColumn<qint32>("headerType");
    // The body type travels as an int and is cast back in the test, so the enum need not be known
    // to Qt's meta-type system.
    QTest::addColumn<int>("bodyType");
    QTest::newRow("ack") << 2 << int(AdaptType::Message);
    QTest::newRow("message") << 1 << int(AdaptType::Message);
    QTest::newRow("file request") << 1 << int(AdaptType::StreamInfo);
    QTest::newRow("block") << 1 << int(AdaptType::StreamBlock);
    // After admission this package would be answered with "Unknown L2 type". Here nothing may be
    // sent, which shows that admission is checked before the body type.
    QTest::newRow("common with body type 0") << 1 << int(AdaptType::None);
}

void tst_ProtocolHandlers::unadmittedCommonAndAckDropped()
{
    // Regression: a peer that never authenticated could deliver messages, files and acks.
    QFETCH(qint32, headerType);
    QFETCH(int, bodyType);
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    QSignalSpy acks(side.channel->getSignalObject(), &CommonSignalObject::reciveAck);

    side.channel->onPackageReady(makePackage(headerType, 91, true, AdaptType(bodyType), ackPayload()));
    QCOMPARE(acks.count(), 0);
    QVERIFY(side.channel->sentPackages.empty());
    // The log names the header type by its wire number, 1 or 2, so the expected text can be built
    // straight from the column.
    QVERIFY(m_log->lines().join('\n').contains(QStringLiteral("drop package before authentication, type = %1, taskId = 91").arg(headerType)));
}

void tst_ProtocolHandlers::admittedAckReachesRegistry()
{
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    // Admission is the one difference from the "ack" row of the test before, where the same
    // payload raises no signal.
    side.channel->onUpdateToken(usableToken());
    QSignalSpy acks(side.channel->getSignalObject(), &CommonSignalObject::reciveAck);
    side.channel->onPackageReady(makePackage(2, 92, true, AdaptType::Message, ackPayload()));
    QCOMPARE(acks.count(), 1);
    // The signal carries the task id first and the parsed acknowledgement second.
    QCOMPARE(acks.at(0).at(0).toLongLong(), 92);
    const AckInfo ack = acks.at(0).at(1).value<AckInfo>();
    QCOMPARE(ack.code, 2);
    QCOMPARE(ack.msg, QStringLiteral("accepted"));
}

void tst_ProtocolHandlers::operationsForUnknownFilesUnanswered()
{
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    side.channel->onUpdateToken(usableToken());
    // A pause or cancel naming no file of this channel is not answered, however many come: a
    // peer cannot make this side answer for files it does not carry.
    constexpr int flood = 100;
    for (int i = 0; i < flood; ++i) {
        // Types 4 and 5 are the pause and the cancel. The task ids stay distinct: i = 0 gives 1004
        // and 1005, i = 1 gives 1006 and 1007.
        for (int type = 4; type <= 5; ++type)
            side.channel->onPackageReady(makePackage(1, 1000 + 2 * i + type, true, AdaptType(type), "{}"));
    }
    QVERIFY(side.channel->sentPackages.empty());
    // One log line per package, 200 in all, shows that the packages did reach their handlers and
    // were not dropped earlier for some other reason.
    QCOMPARE(m_log->count(QStringLiteral("no find file task by fileId=")), 2 * flood);
}

void tst_ProtocolHandlers::authBodyReachesCheck()
{
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    QSignalSpy checks(side.channel->getSignalObject(), &CommonSignalObject::reciveAuthCheck);
    AuthInfo request;
    request.token = QStringLiteral("peer-token-0001");
    request.verifyType = 3;
    // No token is set on this side first: the auth request is how a peer gets admitted, so it has
    // to pass without one.
    side.channel->onPackageReady(makePackage(-1, 93, true, AdaptType::Message, buildAuthJson(request)));
    QCOMPARE(checks.count(), 1);
    const AuthInfo seen = checks.at(0).at(0).value<AuthInfo>();
    QCOMPARE(seen.token, request.token);
    QCOMPARE(seen.verifyType, 3);
    // The request set no result, and parsing must not make one up.
    QVERIFY(!seen.hasResult);
}

void tst_ProtocolHandlers::malformedBodiesIgnored()
{
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    // Admitted first, so that the broken acknowledgement gets as far as the parser instead of
    // being dropped for want of a token.
    side.channel->onUpdateToken(usableToken());
    QSignalSpy checks(side.channel->getSignalObject(), &CommonSignalObject::reciveAuthCheck);
    QSignalSpy acks(side.channel->getSignalObject(), &CommonSignalObject::reciveAck);
    // In turn: an auth body that is no JSON, an auth package without a body, an acknowledgement
    // cut off in mid-object, and a null package. None may raise a signal, and none is answered, in
    // contrast to an unknown type.
    side.channel->onPackageReady(makePackage(-1, 94, true, AdaptType::Message, "not json"));
    side.channel->onPackageReady(makePackage(-1, 95, false, AdaptType::None));
    side.channel->onPackageReady(makePackage(2, 96, true, AdaptType::Message, "{\"ver\":"));
    side.channel->onPackageReady(nullptr);
    QCOMPARE(checks.count(), 0);
    QCOMPARE(acks.count(), 0);
    QVERIFY(side.channel->sentPackages.empty());
    QVERIFY(m_log->lines().join('\n').contains("parse ack failed"));
}

void tst_ProtocolHandlers::continueFloodWithoutRecords()
{
    ChannelSide side(1);
    QVERIFY(side.init(-1));
    side.channel->onUpdateToken(usableToken());
    // Each request for an owner id without a record is answered once and its task ends once the
    // answer has left, so a peer asking over and over leaves nothing behind.
    constexpr int requests = 300;
    for (int i = 0; i < requests; ++i) {
        // A single arg call replaces both places marked %1, so request 7 asks for owner "7" and
        // file "f7".
        const QByteArray body =
            QStringLiteral("{\"fileInfo\": {\"ownerId\": \"%1\", \"fileId\": \"f%1\", \"fileLength\": 10}}").arg(i).toUtf8();
        side.channel->onPackageReady(makePackage(1, 5000 + i, true, AdaptType::StreamContinue, body));
    }
    // One answer per request and in the same order, which lets the next loop match answer i to
    // request i by its index.
    QCOMPARE(int(side.channel->sentPackages.size()), requests);
    for (int i = 0; i < requests; ++i) {
        const auto &sent = side.channel->sentPackages.at(size_t(i));
        QCOMPARE(sent.headerType, qint32(ProtocolType::Ack));
        QCOMPARE(sent.taskId, qint64(5000 + i));
        QCOMPARE(sent.body->getAdaptType(), AdaptType::StreamContinue);
        AckInfo ack;
        QVERIFY(parseAckJson(sent.body->getData(), &ack));
        QCOMPARE(ack.code, 1);
        QCOMPARE(ack.error, int(AckConfigParseError));
        NearFileInfo echoed;
        // The message of the refusal is itself JSON: it hands back the file information, so the
        // asking side can tell which file was refused.
        QVERIFY(parseFileInfoJson(ack.msg.toUtf8(), &echoed));
        QCOMPARE(echoed.fileId, QStringLiteral("f%1").arg(i));
        // ChannelSide records packages instead of reporting them as sent, so the test gives that
        // report itself. Without it the tasks would not end and the check below would still find
        // them.
        side.channel->onSendTaskDataFinish(sent.taskId);
    }
    // Gone from the registry: an acknowledgement under their ids finds no task.
    m_log->clear();
    // The first and the last id, 5000 and 5299, stand for the whole range.
    side.channel->onPackageReady(makePackage(2, 5000, true, AdaptType::Message, ackPayload()));
    side.channel->onPackageReady(makePackage(2, 5000 + requests - 1, true, AdaptType::Message, ackPayload()));
    const QString log = m_log->lines().join('\n');
    QVERIFY2(log.contains(QStringLiteral("ack for an unknown task, taskId = 5000")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("ack for an unknown task, taskId = %1").arg(5000 + requests - 1)),
             qPrintable(log));
}

void tst_ProtocolHandlers::resumeRecordsStayInTheirDirectory_data()
{
    QTest::addColumn<QString>("ownerId");
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("found");
    // Shows where a record is looked for: under the download directory as config/<owner
    // id>_send.config. The other rows plant a file where their owner id would lead if it were
    // pasted into that path.
    QTest::newRow("own id") << QStringLiteral("6154") << QStringLiteral("config/6154_send.config") << true;
    // A record planted beside the directory is never reached through the owner id.
    QTest::newRow("parent") << QStringLiteral("../outside") << QStringLiteral("outside_send.config") << false;
    // This path stays below the config directory, yet it is refused: an owner id may not name a
    // subdirectory.
    QTest::newRow("separator") << QStringLiteral("sub/x") << QStringLiteral("config/sub/x_send.config") << false;
    QTest::newRow("backslash") << QStringLiteral("..\\x") << QStringLiteral("x_send.config") << false;
    // Pasted in, this id would give the plain file name ".._send.config" inside the directory. The
    // id is turned down all the same.
    QTest::newRow("dots") << QStringLiteral("..") << QStringLiteral("config/.._send.config") << false;
}

void tst_ProtocolHandlers::resumeRecordsStayInTheirDirectory()
{
    QFETCH(QString, ownerId);
    QFETCH(QString, planted);
    QFETCH(bool, found);
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());
    const QString plantedPath = downloads.filePath(planted);
    // Creates config or config/sub as the row needs, since opening a file for writing does not
    // create its directories.
    QVERIFY(QDir().mkpath(QFileInfo(plantedPath).absolutePath()));
    QFile file(plantedPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Left empty: the lookup reports a record without needing any content in it.
    file.close();
    ChannelSide side(1);
    // The channel is initialised directly here, because this call takes the download directory
    // that the lookup starts from.
    QVERIFY(side.channel->init(&side.services, QStringLiteral("127.0.0.1"), side.channel->getPeerPort(), -1, 0,
                               downloads.path(), QString(), QString(), {}));
    const std::shared_ptr<ConnectChannel> channel = side.channel;
    QString path;
    QCOMPARE(ReceivingTaskHandler::hasResumeConfig(channel, ownerId, Keys::Send, &path), found);
    // Both sides are made canonical, as the temporary directory may be reached through a symbolic
    // link and the two spellings could then differ.
    if (found)
        QCOMPARE(QFileInfo(path).canonicalFilePath(), QFileInfo(plantedPath).canonicalFilePath());
    // The planted file is a send record, so asking for a receive record finds nothing in any row,
    // the "own id" row included.
    QVERIFY(!ReceivingTaskHandler::hasResumeConfig(channel, ownerId, Keys::Receive, &path));
}

// The moc output is included below because the class with Q_OBJECT is declared in this source file
// and not in a header.
QTEST_MAIN(tst_ProtocolHandlers)
#include "tst_protocolhandlers.moc"
