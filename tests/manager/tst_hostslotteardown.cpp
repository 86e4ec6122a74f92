// A host's slot may tear the manager down while the library is still inside the call that
// reported to it. Devices are managers in this process with their own id seeds.
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/NearfieldHandlerManager.h"

#include "ManagerPeer.h"
#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("Hs4qP8vN2kM6wT1z");
const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), kToken},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("c5M2xQ9wE4rT7yU1iO6pA3sD8fG0hJ2k")}};

// Grants the shared token with a key no cipher takes, so every enciphered package fails to pack.
class ShortKeyAuthHandler : public IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &callback) override { callback(true, grant()); }
    void requestSecret(const QString &, const Callback &callback) override { callback(true, grant()); }
    bool canUseTokenCache() override { return false; }

private:
    static QMap<QString, QVariant> grant()
    {
        return {{QStringLiteral("code"), 0},          {QStringLiteral("msg"), QString()},
                {QStringLiteral("token"), kToken},    {QStringLiteral("expire"), 3600000},
                {QStringLiteral("secret_key"), "short"}, {QStringLiteral("timestamp"), 0},
                {QStringLiteral("type"), 1}};
    }
};

struct Peer : ManagerPeer
{
    explicit Peer(quint16 seed)
        : ManagerPeer(seed, kSettings)
    {
    }
};

} // namespace

class tst_HostSlotTearDown : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void failedSendTearsDownInItsSlot_data();
    void failedSendTearsDownInItsSlot();
};

void tst_HostSlotTearDown::initTestCase()
{
    registerReplyTypes();
}

void tst_HostSlotTearDown::failedSendTearsDownInItsSlot_data()
{
    QTest::addColumn<bool>("unInit");
    QTest::newRow("setZefInfo") << false;
    // Last: unInit closes the process-wide pools.
    QTest::newRow("unInit") << true;
}

void tst_HostSlotTearDown::failedSendTearsDownInItsSlot()
{
    // Regression: the send queue was deleted at once when the host's slot closed its channel
    // from inside the queue's own report of the dropped package, and went on in freed memory.
    QFETCH(bool, unInit);
    Peer listener(0x5101);
    Peer sender(0x5102);
    sender.manager.getHandlerManager()->addHandler(std::make_shared<ShortKeyAuthHandler>());
    const quint16 port = listener.manager.startService(0);
    QVERIFY(port);
    const Device device{QStringLiteral("listener"), QStringLiteral("127.0.0.1"), {port}};
    QVERIFY(connectManager(sender, port));

    QList<int> results;
    QObject context;
    connect(&sender.manager, &NearFieldManager::sendMessageStateChange, &context, [&](const MessageReply &reply) {
        results.append(int(reply.getResult()));
        if (reply.getResult() != MessageNotWritten)
            return;
        if (unInit)
            sender.manager.unInit();
        else
            sender.manager.setZefInfo(QStringLiteral("another-session"), QStringLiteral("7"), QString());
    });
    MessageData message;
    message.setEventData(QStringLiteral("never packed"));
    message.setEncrypt(true);
    QVERIFY(sender.manager.sendData(message, {device}) != 0);
    QTRY_VERIFY_WITH_TIMEOUT(results.contains(MessageNotWritten), 10000);
    // Whatever was still queued behind it is let go of quietly; nothing reports twice.
    QTest::qWait(50);
    QCOMPARE(results.count(MessageNotWritten), 1);
    QCOMPARE(testing::managerImpl(sender.manager)->channelCount(), 0);
}

QTEST_GUILESS_MAIN(tst_HostSlotTearDown)
#include "tst_hostslotteardown.moc"
