#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/SendOrderQueue.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/connection/SocketSendController.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldCodec_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include "LoopbackPair.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

using namespace Nearfield;

namespace {

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QString randomKey(int length)
{
    static const QString alphabet = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
    QString key;
    for (int i = 0; i < length; ++i)
        key.append(alphabet.at(QRandomGenerator::global()->bounded(alphabet.size())));
    return key;
}

struct Sent
{
    qint64 taskId;
    ProtocolType headerType;
    QByteArray payload;
    bool block;
};

std::shared_ptr<NearfieldPackage> makePackage(const Sent &sent, bool encrypted)
{
    auto package = std::make_shared<NearfieldPackage>();
    package->setHeaderType(sent.headerType);
    package->setTaskId(sent.taskId);
    package->setEncrypted(encrypted);
    if (sent.headerType == ProtocolType::Ping)
        return package;
    std::shared_ptr<AdaptDataPackage> body;
    if (sent.block) {
        auto block = std::make_shared<BlockAdaptDataPackage>();
        NearFileInfo info;
        info.ownerId = QStringLiteral("owner-%1").arg(sent.taskId);
        info.fileId = QStringLiteral("file-%1").arg(sent.taskId);
        info.fileOffset = sent.taskId * Sizes::FileBlockBytes;
        block->setFileInfo(info);
        block->setAdaptType(AdaptType::StreamBlock);
        body = block;
    } else {
        body = std::make_shared<AdaptDataPackage>();
        body->setAdaptType(AdaptType::Message);
    }
    body->setData(sent.payload);
    package->setAdaptPackage(body);
    return package;
}

// The protocol's unpacker on a parse thread that is slower than the link, so the receive buffer
// fills while the socket still holds bytes.
class SlowUnPacker : public UnPackProcesser
{
public:
    bool unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package) override
    {
        QThread::msleep(5);
        return inner.unPack(input, package);
    }

    NearfieldUnPackProcesser inner;
};

} // namespace

class tst_SendReceivePath : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void packagesArriveAsSent_data();
    void packagesArriveAsSent();
    void blocksKeepPaceWithSlowParse();
};

void tst_SendReceivePath::initTestCase()
{
    getMainThreadId();
    QVERIFY(NearObjectManager::instance());
}

void tst_SendReceivePath::packagesArriveAsSent_data()
{
    QTest::addColumn<int>("codecId");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << int(CodecAesEcb) << false;
    QTest::newRow("aes-ecb") << int(CodecAesEcb) << true;
    QTest::newRow("triple-des-ecb") << int(CodecTripleDesEcb) << true;
    QTest::newRow("rc4") << int(CodecRc4) << true;
}

void tst_SendReceivePath::packagesArriveAsSent()
{
    QFETCH(int, codecId);
    QFETCH(bool, encrypted);
    LoopbackPair pair;
    QVERIFY(pair.open());

    TokenInfo token;
    token.secretKey = randomKey(codecId == CodecTripleDesEcb ? 24 : 16);
    token.type = codecId;
    token.expire = 86400000;
    auto packer = std::make_shared<NearfieldPackProcesser>();
    QVERIFY(packer->setKey(token));
    auto *unpacker = new NearfieldUnPackProcesser;
    unpacker->setKey(token);

    auto pool = std::make_shared<ThreadPoolManager>();
    pool->init(true, 0);
    std::shared_ptr<SocketSendController> sender = SocketSendController::create(pair.outgoing);
    sender->init();
    QList<qint64> finished;
    QObject::connect(sender.get(), &SocketSendController::sendTaskDataFinish, pair.context.get(),
                     [&finished](qlonglong id) { finished.append(id); });
    std::shared_ptr<SocketReciveController> receiver = SocketReciveController::create(pair.accepted);
    receiver->addProtocolAdapt(std::make_shared<NearfieldProtocolAdapt>(std::unique_ptr<UnPackProcesser>(unpacker)));
    receiver->init(pool);
    QList<std::shared_ptr<NearfieldPackage>> received;
    QObject::connect(receiver.get(), &SocketReciveController::packageReady, pair.context.get(),
                     [&received](std::shared_ptr<BasePackage> package) {
                         received.append(std::dynamic_pointer_cast<NearfieldPackage>(package));
                     });

    // Whole blocks, several of them, so frames straddle reads and the ring's end.
    QList<Sent> sent{{1, ProtocolType::Ping, {}, false}, {2, ProtocolType::Common, randomBytes(300), false}};
    for (qint64 id = 3; id < 8; ++id)
        sent.append({id, ProtocolType::Common, randomBytes(Sizes::FileBlockBytes), true});
    sent.append({8, ProtocolType::Common, randomBytes(5), false});

    std::shared_ptr<NearfieldThread> sendThread = pool->getThread();
    QVERIFY(sendThread);
    for (const Sent &one : sent) {
        sendThread->postTask([sender, packer, one, encrypted] {
            QByteArray frame;
            if (packer->pack(makePackage(one, encrypted), frame))
                sender->send(one.taskId, frame);
        });
    }

    QTRY_COMPARE_WITH_TIMEOUT(received.size(), sent.size(), 20000);
    QTRY_COMPARE(finished.size(), sent.size());
    for (int i = 0; i < sent.size(); ++i) {
        QCOMPARE(finished.at(i), sent.at(i).taskId);
        const std::shared_ptr<NearfieldPackage> &package = received.at(i);
        QVERIFY(package);
        QCOMPARE(package->taskId(), sent.at(i).taskId);
        QCOMPARE(package->getHeaderType(), sent.at(i).headerType);
        if (sent.at(i).headerType == ProtocolType::Ping)
            continue;
        auto body = std::dynamic_pointer_cast<AdaptDataPackage>(package->getAdaptPackage());
        QVERIFY(body);
        QCOMPARE(body->getData(), sent.at(i).payload);
        auto block = std::dynamic_pointer_cast<BlockAdaptDataPackage>(body);
        QCOMPARE(bool(block), sent.at(i).block);
        if (block)
            QCOMPARE(block->getFileInfo().fileOffset, sent.at(i).taskId * Sizes::FileBlockBytes);
    }

    receiver->unInit();
    sender->unInit();
    pool->release();
}

void tst_SendReceivePath::blocksKeepPaceWithSlowParse()
{
    // A full receive buffer used to be read again only on the 200 ms retry timer, even once a
    // parse pass had made room: a few MB/s on any link faster than the parse thread.
    constexpr int Blocks = 64;
    constexpr qint64 BoundMs = Blocks * 100 / 2;
    LoopbackPair pair;
    QVERIFY(pair.open());

    auto pool = std::make_shared<ThreadPoolManager>();
    pool->init(true, 0);
    std::shared_ptr<SocketSendController> sender = SocketSendController::create(pair.outgoing);
    sender->init();
    std::shared_ptr<NearfieldThread> sendThread = NearfieldThread::create();
    std::shared_ptr<SendOrderQueue> queue = SendOrderQueue::create(sender, sendThread);
    TokenInfo token;
    token.secretKey = randomKey(16);
    token.type = CodecAesEcb;
    token.expire = 86400000;
    queue->resume(token);

    std::shared_ptr<SocketReciveController> receiver = SocketReciveController::create(pair.accepted);
    QCOMPARE(receiver->retryIntervalMs(), 200);
    receiver->addProtocolAdapt(std::make_shared<NearfieldProtocolAdapt>(std::make_unique<SlowUnPacker>()));
    receiver->init(pool);
    QList<std::shared_ptr<NearfieldPackage>> received;
    QObject::connect(receiver.get(), &SocketReciveController::packageReady, pair.context.get(),
                     [&received](std::shared_ptr<BasePackage> package) {
                         received.append(std::dynamic_pointer_cast<NearfieldPackage>(package));
                     });

    QList<Sent> sent;
    for (qint64 id = 1; id <= Blocks; ++id)
        sent.append({id, ProtocolType::Common, randomBytes(Sizes::FileBlockBytes), true});
    QElapsedTimer timer;
    timer.start();
    for (const Sent &one : qAsConst(sent))
        queue->push(priorityToOrder(qint32(SendPriority::Block)), makePackage(one, false));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), Blocks, 60000);
    const qint64 elapsed = timer.elapsed();
    qInfo("%d blocks of %lld bytes in %lld ms", Blocks, Sizes::FileBlockBytes, elapsed);
    QVERIFY2(elapsed < BoundMs, qPrintable(QStringLiteral("%1 ms, bound %2 ms").arg(elapsed).arg(BoundMs)));

    for (int i = 0; i < Blocks; ++i) {
        const std::shared_ptr<NearfieldPackage> &package = received.at(i);
        QVERIFY(package);
        QCOMPARE(package->taskId(), sent.at(i).taskId);
        auto block = std::dynamic_pointer_cast<BlockAdaptDataPackage>(package->getAdaptPackage());
        QVERIFY(block);
        QCOMPARE(block->getData(), sent.at(i).payload);
        QCOMPARE(block->getFileInfo().fileOffset, sent.at(i).taskId * Sizes::FileBlockBytes);
    }

    receiver->unInit();
    queue.reset();
    sender->unInit();
    sendThread->stop();
    sendThread->waitForEnd();
    pool->release();
}

QTEST_GUILESS_MAIN(tst_SendReceivePath)
#include "tst_sendreceivepath.moc"
