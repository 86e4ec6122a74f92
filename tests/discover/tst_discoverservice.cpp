// A service's record and strategies: the generated uuid, strategies by mask, updates that keep
// the uuid, data items enciphered and bounded.
#include "DiscoverFakes.h"
#include "LogCapture.h"

#include "discover/DiscoverService_p.h"
#include "discover/DiscoverServiceProvider_p.h"
#include "discover/ShareDataManager_p.h"
#include "nearfield/core/NearfieldAesCbc_p.h"

#include <QtTest>

using namespace Discover;

// Each test builds its own service, passes a filled record to init and then checks both the stored
// record and the captured log lines. The log is checked because refusals show up there and not as
// return values.
class tst_DiscoverService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void strategiesFollowTheMask_data();
    void strategiesFollowTheMask();
    void updateKeepsTheUuidAndReplacesTheItems();
    void oversizedItemIsRefused();

private:
    std::unique_ptr<DiscoverServiceProvider> m_provider; // registers the real strategies
};

void tst_DiscoverService::initTestCase()
{
    // Created before a test calls init, since a service can only get strategies that have been
    // registered by then.
    m_provider = std::make_unique<DiscoverServiceProvider>();
    setDiscoverDataKeys();
}

void tst_DiscoverService::cleanup()
{
    // The sockets hang on a singleton that outlives each test's service, so they are released
    // after each test and the next one starts without them.
    ShareDataManager::instance()->releaseSockets();
}

void tst_DiscoverService::strategiesFollowTheMask_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("strategies");
    QTest::addColumn<QString>("typeList");
    QTest::addColumn<int>("unsupported");
    // 9 is 8 + 1, which selects two strategies and leaves the third type reported as unsupported.
    QTest::newRow("9") << 9 << 2 << "ssdp |IpExhaustive |" << 1;
    QTest::newRow("-1") << -1 << 3 << "ssdp |bluetooth |IpExhaustive |" << 0;
    // None of the three types answers to bit 4, so three refusals are logged and the list of names
    // stays empty.
    QTest::newRow("4") << 4 << 0 << "" << 3;
}

void tst_DiscoverService::strategiesFollowTheMask()
{
    QFETCH(int, mask);
    QFETCH(int, strategies);
    QFETCH(QString, typeList);
    QFETCH(int, unsupported);
    LogCapture log;
    DiscoverService service;
    DiscoverServiceInfo info;
    info.type = mask;
    info.serviceName = QStringLiteral("svc");
    service.init(1, info);
    QCOMPARE(service.strategyCount(), strategies);
    QCOMPARE(log.count(QStringLiteral("start service with type = %1").arg(typeList)), 1);
    QCOMPARE(log.count(QStringLiteral("no support service type = ")), unsupported);
    QCOMPARE(log.count(QStringLiteral("can't create service type s= ")), strategies == 0 ? 1 : 0);
    // The record came without a uuid, so init fills one in: 32 lowercase hex digits without dashes
    // or braces, even when the mask yields no strategy.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(service.getInfo().uuid).hasMatch());
}

void tst_DiscoverService::updateKeepsTheUuidAndReplacesTheItems()
{
    LogCapture log;
    DiscoverService service;
    DiscoverServiceInfo info;
    info.serviceName = QStringLiteral("svc");
    info.uuid = QStringLiteral("first");
    info.datas = {{0, "zero"}, {1, "one"}};
    service.init(1, info);
    QCOMPARE(Nearfield::decryptWithBuiltinKey(service.getInfo().datas.value(0)), QByteArray("zero"));
    // Together with the decryption above, this shows that the stored item is enciphered, not kept
    // as given.
    QVERIFY(service.getInfo().datas.value(0) != "zero");

    DiscoverServiceInfo update;
    update.serviceName = QStringLiteral("renamed");
    update.uuid = QStringLiteral("second");
    update.port = 4242;
    update.datas = {{0, "new"}};
    service.updateService(update);
    const DiscoverServiceInfo now = service.getInfo();
    QCOMPARE(now.uuid, QStringLiteral("first"));
    QCOMPARE(now.serviceName, QStringLiteral("renamed"));
    QCOMPARE(now.port, quint16(4242));
    // Item 1 is gone: an update replaces the whole set of items instead of merging into it.
    QCOMPARE(now.datas.keys(), QList<qint32>{0});
    QCOMPARE(Nearfield::decryptWithBuiltinKey(now.datas.value(0)), QByteArray("new"));
    QCOMPARE(log.count(QStringLiteral("starting service can't change the uuid, uuid = first")), 1);
}

void tst_DiscoverService::oversizedItemIsRefused()
{
    LogCapture log;
    DiscoverService service;
    DiscoverServiceInfo info;
    info.serviceName = QStringLiteral("svc");
    info.datas = {{0, QByteArray(50000, 'x')}, {1, "small"}};
    service.init(1, info);
    // Only the oversized item is dropped. Its neighbour is stored and init carries on.
    QCOMPARE(service.getInfo().datas.keys(), QList<qint32>{1});
    QCOMPARE(log.count(QStringLiteral("data item 0 of 50000 bytes refused")), 1);
}

QTEST_GUILESS_MAIN(tst_DiscoverService)
#include "tst_discoverservice.moc"
