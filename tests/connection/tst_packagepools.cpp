#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/NearObjectManager_p.h"

#include <QDataStream>
#include <QtTest>

using namespace Nearfield;

namespace {

QByteArray body(quint8 type, const QByteArray &payload, quint16 headerLength)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << quint8(2) << type << qint32(payload.size()) << headerLength;
    const QByteArray extra(headerLength - 8, '\0');
    stream.writeRawData(extra.constData(), extra.size());
    stream.writeRawData(payload.constData(), payload.size());
    return out;
}

QByteArray emptyFrame()
{
    NearfieldPackage package;
    package.setHeaderType(ProtocolType::Ping);
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    package.writeHeader(stream, 0);
    return out;
}

} // namespace

// Received packages and bodies come from the process-wide pools; closing them is for good,
// so these cases have their own executable and the closing case runs last.
class tst_PackagePools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void bodiesAreReusedReset();
    void unpackTakesPooledPackage();
    void closedPoolsGiveNothing();
};

void tst_PackagePools::initTestCase()
{
    getMainThreadId();
    QVERIFY(NearObjectManager::instance());
}

void tst_PackagePools::bodiesAreReusedReset()
{
    auto first = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, body(1, "payload", 8));
    QVERIFY(first.body);
    AdaptDataPackage *firstObject = first.body.get();
    first.body->setTimeout(5000);
    first.body.reset();

    auto again = AdaptPackageFactory::createAdaptPackage(ProtocolType::Ack, body(3, "x", 8));
    QCOMPARE(again.body.get(), firstObject);
    QCOMPARE(again.body->getAdaptType(), AdaptType::StreamInfo);
    QCOMPARE(again.body->getData(), QByteArrayLiteral("x"));
    QCOMPARE(again.body->getTimeout(), 0);

    // Blocks have a pool of their own: a plain body is never handed out as a block.
    auto block = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, body(2, "b", 32));
    QVERIFY(qobject_cast<BlockAdaptDataPackage *>(block.body.get()));
    QVERIFY(block.body.get() != firstObject);

    // An unusable body goes back to its pool rather than out to the caller.
    again.body.reset();
    auto lying = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, body(1, "abc", 8).left(9));
    QVERIFY(!lying.body);
    auto next = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, body(1, "", 8));
    QCOMPARE(next.body.get(), firstObject);
}

void tst_PackagePools::unpackTakesPooledPackage()
{
    ReceiveBuffer buffer;
    buffer.append(emptyFrame());
    NearfieldProtocolAdapt adapt(nullptr);
    std::shared_ptr<BasePackage> package = adapt.unpack(&buffer);
    QVERIFY(qobject_cast<NearfieldPackage *>(package.get()));
    BasePackage *object = package.get();
    package->setNeedAuth(false);
    package.reset();
    package = adapt.unpack(&buffer);
    QCOMPARE(package.get(), object);
    QVERIFY(package->isNeedAuth());
}

void tst_PackagePools::closedPoolsGiveNothing()
{
    NearObjectManager::instance()->unInit();
    const auto result = AdaptPackageFactory::createAdaptPackage(ProtocolType::Common, body(1, "late", 8));
    QCOMPARE(result.type, AdaptType::Message);
    QVERIFY(!result.body);

    ReceiveBuffer buffer;
    buffer.append(emptyFrame());
    NearfieldProtocolAdapt adapt(nullptr);
    QVERIFY(!adapt.unpack(&buffer));
}

QTEST_GUILESS_MAIN(tst_PackagePools)
#include "tst_packagepools.moc"
