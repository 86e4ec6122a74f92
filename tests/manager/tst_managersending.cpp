#include "nearfield/core/NearFieldManager.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/SeedCreator_p.h"

#include "FullBacklogListener.h"
#include "LogCapture.h"

#include <QDir>
#include <QtTest>

using namespace Nearfield;

namespace {
const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("0123456789abcdef")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("0123456789abcdef0123456789abcdef")}};

struct Replies
{
    explicit Replies(NearFieldManager &manager)
        : spy(&manager, &NearFieldManager::sendMessageStateChange)
    {
    }
    MessageReply at(int i) const { return spy.at(i).at(0).value<MessageReply>(); }
    QSignalSpy spy;
};
} // namespace

class tst_ManagerSending : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refusedBeforeInit();
    void emptyDeviceListReturnsZero_data();
    void emptyDeviceListReturnsZero();
    void deviceWithoutChannelFails();
    void failureComesAfterReturnOnItsOwnSignal_data();
    void failureComesAfterReturnOnItsOwnSignal();
    void channelNotConnectedFailsLikeNoChannel_data();
    void channelNotConnectedFailsLikeNoChannel();
    void directories();
    void malformedResumeKeyIsSaidAtInit_data();
    void malformedResumeKeyIsSaidAtInit();
};

void tst_ManagerSending::refusedBeforeInit()
{
    NearFieldManager manager;
    QCOMPARE(manager.sendData(MessageData(), {}), qint64(0));
}

void tst_ManagerSending::emptyDeviceListReturnsZero_data()
{
    QTest::addColumn<bool>("file");
    QTest::newRow("message") << false;
    QTest::newRow("file") << true;
}

void tst_ManagerSending::emptyDeviceListReturnsZero()
{
    // Regression: an empty list answered an id that no reply would ever carry.
    QFETCH(bool, file);
    NearFieldManager manager;
    manager.init(kSettings);
    QSignalSpy messages(&manager, &NearFieldManager::sendMessageStateChange);
    QSignalSpy files(&manager, &NearFieldManager::sendFileStateChange);
    QSignalSpy received(&manager, &NearFieldManager::reciveFileStateChange);
    const qint64 id = file ? manager.sendFile(FileData(), {}) : manager.sendData(MessageData(), {});
    QCOMPARE(id, qint64(0));
    QTest::qWait(20);
    QCOMPARE(messages.count() + files.count() + received.count(), 0);
}

void tst_ManagerSending::deviceWithoutChannelFails()
{
    NearFieldManager manager;
    manager.init(kSettings);
    Replies replies(manager);
    MessageData data;
    data.setEventData(QStringLiteral("hello"));
    const std::vector<Device> devices{{QStringLiteral("a"), QStringLiteral("127.0.0.2"), {4000}},
                                      {QStringLiteral("b"), QStringLiteral("127.0.0.3"), {4001}}};
    const qint64 id = manager.sendData(data, devices);
    QVERIFY(id != 0);
    QTRY_COMPARE(replies.spy.count(), 2);
    for (int i = 0; i < 2; ++i) {
        const MessageReply reply = replies.at(i);
        QCOMPARE(reply.getTaskId(), id);
        QCOMPARE(reply.getResult(), MessageNoChannel);
        QCOMPARE(reply.getIp(), devices[size_t(i)].ip);
        QCOMPARE(reply.getPort(), quint16(0));
        QCOMPARE(reply.getEventData(), QStringLiteral("hello"));
    }
}

void tst_ManagerSending::failureComesAfterReturnOnItsOwnSignal_data()
{
    QTest::addColumn<bool>("file");
    QTest::addColumn<bool>("markedAsSender");
    QTest::newRow("message") << false << false;
    QTest::newRow("file marked as sender") << true << true;
    // The flag is the host's to forget: a send is a send.
    QTest::newRow("file not marked") << true << false;
}

void tst_ManagerSending::failureComesAfterReturnOnItsOwnSignal()
{
    // Regression: on the main thread the failure was reported inside sendFile, before the host
    // had the id to match it, on the receiving signal and without an owner id.
    QFETCH(bool, file);
    QFETCH(bool, markedAsSender);
    NearFieldManager manager;
    manager.init(kSettings);
    QSignalSpy messages(&manager, &NearFieldManager::sendMessageStateChange);
    QSignalSpy files(&manager, &NearFieldManager::sendFileStateChange);
    QSignalSpy received(&manager, &NearFieldManager::reciveFileStateChange);
    const Device nowhere{QStringLiteral("n"), QStringLiteral("127.0.0.9"), {4000}};
    qint64 id = 0;
    if (file) {
        FileData data;
        data.setFilePath(QStringLiteral("/tmp/absent.bin"));
        data.setIsSender(markedAsSender);
        id = manager.sendFile(data, {nowhere});
    } else {
        id = manager.sendData(MessageData(), {nowhere});
    }
    QVERIFY(id != 0);
    QCOMPARE(messages.count() + files.count() + received.count(), 0);
    QSignalSpy &own = file ? files : messages;
    QTRY_COMPARE(own.count(), 1);
    QTest::qWait(20);
    QCOMPARE(messages.count() + files.count() + received.count(), 1);
    if (!file) {
        const auto reply = messages.at(0).at(0).value<MessageReply>();
        QCOMPARE(reply.getTaskId(), id);
        QCOMPARE(reply.getResult(), MessageNoChannel);
        return;
    }
    const auto reply = files.at(0).at(0).value<FileTransferReply>();
    QCOMPARE(reply.getTaskId(), id);
    QCOMPARE(reply.getTransferFileStatus(), FileFailed);
    QCOMPARE(reply.getFileResult(), FileNoChannel);
    QVERIFY(!reply.getOwnerId().isEmpty());
    QCOMPARE(reply.getFilePath(), QStringLiteral("/tmp/absent.bin"));
}

void tst_ManagerSending::channelNotConnectedFailsLikeNoChannel_data()
{
    QTest::addColumn<bool>("file");
    QTest::newRow("message") << false;
    QTest::newRow("file") << true;
}

void tst_ManagerSending::channelNotConnectedFailsLikeNoChannel()
{
    QFETCH(bool, file);
    // A channel still connecting cannot carry the message: the host gets result 3 at once
    // rather than an id that never hears back.
    FullBacklogListener silent;
    QVERIFY(silent.open());
    NearFieldManager manager;
    manager.init(kSettings);
    testing::managerImpl(manager)->getSeedCreator()->setSeed(0x2001);
    const Device device{QStringLiteral("s"), QStringLiteral("127.0.0.1"), {silent.port()}};
    manager.connectToHostEx({DeviceEx{device, 3}}, 5000, {});
    QTRY_COMPARE(testing::managerImpl(manager)->channelCount(), 1);

    if (file) {
        QSignalSpy fileReplies(&manager, &NearFieldManager::sendFileStateChange);
        FileData data;
        data.setIsSender(true);
        const qint64 id = manager.sendFile(data, {device});
        QVERIFY(id != 0);
        QTRY_COMPARE(fileReplies.count(), 1);
        const auto reply = fileReplies.at(0).at(0).value<FileTransferReply>();
        QCOMPARE(reply.getTaskId(), id);
        QCOMPARE(reply.getTransferFileStatus(), FileFailed);
        QCOMPARE(reply.getFileResult(), FileNoChannel);
        QCOMPARE(reply.getPort(), silent.port());
        return;
    }
    Replies replies(manager);
    const qint64 id = manager.sendData(MessageData(), {device});
    QTRY_COMPARE(replies.spy.count(), 1);
    QCOMPARE(replies.at(0).getTaskId(), id);
    QCOMPARE(replies.at(0).getResult(), MessageNoChannel);
    QCOMPARE(replies.at(0).getPort(), silent.port());
}

void tst_ManagerSending::directories()
{
    NearFieldManager manager;
    manager.init({});
    const auto impl = testing::managerImpl(manager);
    QVERIFY(impl->getDefaultDownloadDir().endsWith(QStringLiteral("//zef//0//")));
    QCOMPARE(impl->getConfigDir(), QDir::cleanPath(impl->getDefaultDownloadDir()) + QStringLiteral("//config//"));
    manager.setZefInfo(QStringLiteral("sid"), QStringLiteral("user7"), QString());
    QVERIFY(impl->getDefaultDownloadDir().endsWith(QStringLiteral("//zef//user7//")));
    // A set download path replaces the default, and the resume files follow it.
    manager.setDownloadPath(QStringLiteral("/tmp/nearfield-downloads"));
    QCOMPARE(impl->getDefaultDownloadDir(), QStringLiteral("/tmp/nearfield-downloads"));
    QCOMPARE(impl->getConfigDir(), QStringLiteral("/tmp/nearfield-downloads//config//"));
}

void tst_ManagerSending::malformedResumeKeyIsSaidAtInit_data()
{
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<int>("lines");
    QTest::newRow("valid") << QVariant(QStringLiteral("0123456789abcdef0123456789ABCDEF")) << 0;
    QTest::newRow("absent") << QVariant() << 0;
    QTest::newRow("too short") << QVariant(QStringLiteral("0123456789abcdef")) << 1;
    QTest::newRow("not hexadecimal") << QVariant(QStringLiteral("0123456789abcdef0123456789abcdeg")) << 1;
    QTest::newRow("empty") << QVariant(QString()) << 1;
}

void tst_ManagerSending::malformedResumeKeyIsSaidAtInit()
{
    // Regression: a key that turned resume files off said so only when the first transfer
    // wanted one, so a recovery after a restart found nothing without a word why.
    QFETCH(QVariant, key);
    QFETCH(int, lines);
    const QString secret = key.toString();
    QMap<QString, QVariant> settings = kSettings;
    if (key.isValid())
        settings.insert(QStringLiteral("ResumeFileKey"), key);
    LogCapture log;
    NearFieldManager manager;
    manager.init(settings);
    QCOMPARE(log.count(QStringLiteral("ResumeFileKey is not 32 hexadecimal characters")), lines);
    if (!secret.isEmpty())
        QCOMPARE(log.count(secret), 0);
}

QTEST_GUILESS_MAIN(tst_ManagerSending)
#include "tst_managersending.moc"
