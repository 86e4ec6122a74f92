#include "LoopbackPair.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/SocketSendController.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QDataStream>
#include <QSignalSpy>
#include <QtTest>

using namespace Nearfield;

namespace {

TokenInfo testToken(int codecId)
{
    TokenInfo token;
    token.secretKey = QStringLiteral("queue-test-key-of-32-characters!");
    token.type = codecId;
    token.expire = 86400000;
    token.timestamp = 1700000000000;
    return token;
}

std::shared_ptr<NearfieldPackage> messagePackage(qint64 taskId, const QByteArray &payload, bool encrypted,
                                                 SendPriority priority = SendPriority::Request)
{
    auto body = std::make_shared<AdaptDataPackage>();
    body->setTaskId(taskId);
    body->setAdaptType(AdaptType::Message);
    body->setPriority(priority);
    body->setData(payload);
    auto package = std::make_shared<NearfieldPackage>();
    package->setTaskId(taskId);
    package->setHeaderType(ProtocolType::Common);
    package->setAdaptPackage(body);
    package->setEncrypted(encrypted);
    return package;
}

// The channel's queue on a real socket pair: frames are read back on the accepted side.
struct SocketQueue
{
    bool open(int codecId)
    {
        if (!pair.open())
            return false;
        sender = SocketSendController::create(pair.outgoing);
        sender->init();
        thread = NearfieldThread::create();
        queue = SendOrderQueue::create(sender, thread);
        unpacker.setKey(testToken(codecId));
        QObject::connect(pair.accepted.get(), &ClientSocket::readyRead, pair.context.get(), [this] {
            QByteArray chunk(int(pair.accepted->bytesAvailable()), Qt::Uninitialized);
            const qint64 got = pair.accepted->readAll(chunk);
            if (got > 0)
                received.append(chunk.left(int(got)));
            cutFrames();
        });
        queue->resume(testToken(codecId));
        return true;
    }

    void cutFrames()
    {
        while (received.size() >= PackageHeaderLength) {
            QDataStream stream(received.mid(7, 4));
            qint32 bodyLength = 0;
            stream >> bodyLength;
            const int frameSize = PackageHeaderLength + qMax(bodyLength, 0);
            if (received.size() < frameSize)
                return;
            auto package = std::make_shared<NearfieldPackage>();
            if (unpacker.unPack(received.left(frameSize), package))
                packages.append(package);
            received.remove(0, frameSize);
        }
    }

    QByteArray payloadAt(int index) const
    {
        auto body = std::dynamic_pointer_cast<AdaptDataPackage>(packages.at(index)->getAdaptPackage());
        return body ? body->getData() : QByteArray();
    }

    ~SocketQueue()
    {
        // The queue is deleted through the event loop, and stops its send thread then.
        queue.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (sender)
            sender->unInit();
        sender.reset();
        if (thread)
            thread->waitForEnd();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    LoopbackPair pair;
    std::shared_ptr<SocketSendController> sender;
    std::shared_ptr<NearfieldThread> thread;
    std::shared_ptr<SendOrderQueue> queue;
    NearfieldUnPackProcesser unpacker;
    QByteArray received;
    QList<std::shared_ptr<NearfieldPackage>> packages;
};

} // namespace

class tst_SendOrderQueueSocket : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void framesArriveInSendOrder_data();
    void framesArriveInSendOrder();
    void unknownCodecDropsEncryptedPackageOnly();
};

void tst_SendOrderQueueSocket::initTestCase()
{
    getMainThreadId();
    QVERIFY(NearObjectManager::instance());
}

void tst_SendOrderQueueSocket::framesArriveInSendOrder_data()
{
    QTest::addColumn<int>("codecId");
    QTest::newRow("aes") << 1;
    QTest::newRow("rc4") << 3;
}

void tst_SendOrderQueueSocket::framesArriveInSendOrder()
{
    QFETCH(int, codecId);
    SocketQueue s;
    QVERIFY(s.open(codecId));
    const QByteArray block(Sizes::FileBlockBytes, 'b');
    // The first goes out at once; the rest wait behind it and leave by order.
    s.queue->push(priorityToOrder(qint32(SendPriority::Block)), messagePackage(1, block, false, SendPriority::Block));
    s.queue->push(priorityToOrder(qint32(SendPriority::Block)), messagePackage(2, block, false, SendPriority::Block));
    s.queue->push(priorityToOrder(qint32(SendPriority::Request)), messagePackage(3, "request", true));
    s.queue->push(priorityToOrder(qint32(SendPriority::Reply)), messagePackage(4, "reply", true, SendPriority::Reply));

    QTRY_COMPARE_WITH_TIMEOUT(s.packages.size(), 4, 10000);
    QList<qint64> ids;
    for (const auto &package : qAsConst(s.packages))
        ids.append(package->taskId());
    QCOMPARE(ids, (QList<qint64>{1, 4, 3, 2}));
    QCOMPARE(s.payloadAt(0), block);
    QCOMPARE(s.payloadAt(1), QByteArray("reply"));
    QVERIFY(s.packages.at(1)->isEncrypted());
    QCOMPARE(s.payloadAt(2), QByteArray("request"));
    QCOMPARE(s.payloadAt(3), block);
}

void tst_SendOrderQueueSocket::unknownCodecDropsEncryptedPackageOnly()
{
    SocketQueue s;
    QVERIFY(s.open(7));
    QSignalSpy dropped(s.queue.get(), &SendOrderQueue::packageDropped);
    s.queue->push(priorityToOrder(qint32(SendPriority::Request)), messagePackage(1, "secret", true));
    s.queue->push(priorityToOrder(qint32(SendPriority::Request)), messagePackage(2, "plain", false));

    QTRY_COMPARE(s.packages.size(), 1);
    QCOMPARE(s.packages.first()->taskId(), qint64(2));
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first().first().toLongLong(), qint64(1));
}

QTEST_GUILESS_MAIN(tst_SendOrderQueueSocket)
#include "tst_sendorderqueuesocket.moc"
