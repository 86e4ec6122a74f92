// The shared discovery sockets: one per key, decoded by the key's kind, and a socket that
// could not open is not kept. Test ports of their own on loopback, in the suite's namespace.
#include "LogCapture.h"

#include "discover/DiscoverUdpPackage_p.h"
#include "discover/ShareDataManager_p.h"
#include "discover/ShareSimpleUdp_p.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

// Exercises the singleton that hands out shared UDP sockets by key, by sending real datagrams over
// loopback and watching the signals they cause. The metatypes are registered before the first
// test, because the signal spies store emitted arguments as QVariants. The singleton outlives a
// single test, so cleanup() releases its sockets each time and the exact socket counts start from
// zero.
Q_DECLARE_METATYPE(QHostAddress)

using namespace Discover;

namespace {
constexpr quint16 kRawPort = 39411;
constexpr quint16 kFramedPort = 39412;
constexpr quint16 kBlockedPort = 39413;
} // namespace

class tst_ShareDataManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void oneSocketPerKey();
    void rawDatagramsArriveInOrder();
    void framedSocketDecodesAndDropsJunk();
    void socketThatCannotBindIsNotKept();
};

void tst_ShareDataManager::initTestCase()
{
    qRegisterMetaType<DiscoverUdpPackage>("Discover::DiscoverUdpPackage");
    qRegisterMetaType<QHostAddress>("QHostAddress");
}

void tst_ShareDataManager::cleanup()
{
    // Runs after failed tests too, so an early return from QVERIFY leaves no socket to be counted
    // by the next test.
    ShareDataManager::instance()->releaseSockets();
}

void tst_ShareDataManager::oneSocketPerKey()
{
    ShareDataManager *manager = ShareDataManager::instance();
    const auto first = manager->getShareSimpleUdp({0, kRawPort, false, QString()});
    QVERIFY(first->isOpen());
    QCOMPARE(manager->getShareSimpleUdp({0, kRawPort, false, QString()}), first);
    const auto group = manager->getShareSimpleUdp({1, kRawPort, false, QStringLiteral("group")});
    // The text part of a key ignores case, so "group" and "GROUP" must give the same object.
    QCOMPARE(manager->getShareSimpleUdp({1, kRawPort, false, QStringLiteral("GROUP")}), group);
    // Differing only in type: another socket on the same port, which sharing allows.
    QVERIFY(group != first);
    QVERIFY(group->isOpen());
    // Four requests with two distinct keys leave two sockets.
    QCOMPARE(manager->socketCount(), 2);
}

void tst_ShareDataManager::rawDatagramsArriveInOrder()
{
    const auto shared = ShareDataManager::instance()->getShareSimpleUdp({0, kRawPort, false, QString()});
    QSignalSpy raw(shared.get(), &ShareSimpleUdp::processWithNormalPackage);
    QUdpSocket sender;
    // A zero-length datagram is valid UDP. It goes first, so a reader that took size 0 for
    // "nothing left" would miss the expected count of four.
    for (const QByteArray &datagram : {QByteArray(), QByteArray("one"), QByteArray("two"), QByteArray("three")})
        QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, kRawPort), qint64(datagram.size()));
    QTRY_COMPARE_WITH_TIMEOUT(raw.size(), 4, 5000);
    QStringList seen;
    for (const auto &emission : raw)
        seen.append(QString::fromLatin1(emission.at(0).toByteArray()));
    QCOMPARE(seen, (QStringList{"", "one", "two", "three"}));
    QCOMPARE(raw.at(0).at(1).value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
}

void tst_ShareDataManager::framedSocketDecodesAndDropsJunk()
{
    LogCapture log;
    const auto shared = ShareDataManager::instance()->getShareSimpleUdp({8, kFramedPort, false, QString()});
    QSignalSpy framed(shared.get(), &ShareSimpleUdp::processWithDiscoverUdpPackage);
    QUdpSocket sender;
    // The length is explicit: 14 characters of text plus the two control bytes make 16. Junk goes
    // before the valid package to show that reading carries on after a dropped datagram.
    sender.writeDatagram(QByteArray("no magic here \x01\x02", 16), QHostAddress::LocalHost, kFramedPort);
    sender.writeDatagram(buildDiscoverUdpPackage(DiscoverUdpRequest, "{}"), QHostAddress::LocalHost, kFramedPort);
    QTRY_COMPARE_WITH_TIMEOUT(framed.size(), 1, 5000);
    QCOMPARE(framed.at(0).at(0).value<DiscoverUdpPackage>().type, qint32(DiscoverUdpRequest));
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("unknown data format")), 1, 5000);
    // The bytes are shown as a size and a short escaped prefix, never raw.
    QVERIFY(!log.lines().filter(QStringLiteral("unknown data format")).first().contains(QChar(0x01)));
}

void tst_ShareDataManager::socketThatCannotBindIsNotKept()
{
    QUdpSocket blocker;
    // DontShareAddress makes this bind exclusive, so the manager's bind on the same port fails
    // even though its sockets normally share.
    QVERIFY(blocker.bind(QHostAddress::AnyIPv4, kBlockedPort, QAbstractSocket::DontShareAddress));
    ShareDataManager *manager = ShareDataManager::instance();
    const ShareUdpKey key{8, kBlockedPort, false, QString()};
    // A failed open still gives a non-null object, so callers have to ask isOpen(). Writing
    // through it returns -1.
    const auto failed = manager->getShareSimpleUdp(key);
    QVERIFY(failed);
    QVERIFY(!failed->isOpen());
    QCOMPARE(failed->writeDatagram("x", QHostAddress::LocalHost, kRawPort), qint64(-1));
    QCOMPARE(manager->socketCount(), 0);
    blocker.close();
    const auto retried = manager->getShareSimpleUdp(key);
    // The failed object is still held here, so the new one cannot reuse its address and the
    // pointer comparison is meaningful.
    QVERIFY(retried != failed);
    QVERIFY(retried->isOpen());
    QCOMPARE(manager->socketCount(), 1);
}

QTEST_GUILESS_MAIN(tst_ShareDataManager)
#include "tst_sharedatamanager.moc"
