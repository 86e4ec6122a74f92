// The SSDP strategies' handling of what arrives, fed straight to their handlers: which
// M-SEARCHes are answered, the per-address bounds on answers and on searches sent for unknown
// NOTIFYs, moves taken only from the service itself, and what a standard SSDP stack
// (node-ssdp, captured in data/) sends.
#include "DiscoverFakes.h"
#include "LogCapture.h"

#include "discover/DiscoverSearch_p.h"
#include "discover/DiscoverService_p.h"
#include "discover/SsdpSearchStrategy_p.h"
#include "discover/SsdpServiceStrategy_p.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using namespace Discover;

namespace {
// Stands for the sender in most calls. The first LOCATION each search test gives has the same
// host, so that answer comes from the address it names.
const QHostAddress kPeer(QStringLiteral("10.0.0.7"));

// Builds a search request whose ST becomes, for "svc", urn:svc:1. The start line and the MAN line
// are passed whole, so a row can spoil one of them and keep the rest valid. The text ends after
// the last header's line break, with no blank line.
QByteArray mSearch(const QString &service, const QString &man = QStringLiteral("MAN: \"ssdp:discover\""),
                   const QString &start = QStringLiteral("M-SEARCH * HTTP/1.1"))
{
    return QStringLiteral("%1\r\nST: urn:%2:1\r\nHOST: 239.255.255.250:1900\r\n%3\r\nUSER-AGENT: Windows\r\n")
        .arg(start, service, man)
        .toUtf8();
}

// The placeholders run against the parameters: %1 is the location and %2 the uuid, hence the
// swapped arg() call. ST is fixed to urn:svc:1, so this suits a search for "svc" only.
QByteArray answer(const QString &uuid, const QString &location)
{
    return QStringLiteral("HTTP/1.1 200 OK\r\nLOCATION: %1\r\nCACHE-CONTROL: max-age=1800\r\nSERVER: windows\r\n"
                          "USN: %2\r\nST: urn:svc:1\r\nINFORMATION: \r\n")
        .arg(location, uuid)
        .toUtf8();
}

// Unlike the ST in mSearch(), NT here is the bare svc:1 without the urn: prefix, and the NTS value
// is in quotes. Both forms matter for the contrast with the captured datagrams in the last test.
QByteArray notifyAlive(const QString &uuid, const QString &location)
{
    return QStringLiteral("NOTIFY * HTTP/1.1\r\nNT: svc:1\r\nHOST: 239.255.255.250:1900\r\nNTS: \"ssdp:alive\"\r\n"
                          "USN: %1\r\nLOCATION: %2\r\n")
        .arg(uuid, location)
        .toUtf8();
}

// Reads one JSON object per line and takes its "text" member. A file that cannot be opened gives
// an empty list, which the caller has to check. A line without that member still adds an entry, an
// empty datagram.
QList<QByteArray> nodeSsdpDatagrams()
{
    QList<QByteArray> datagrams;
    QFile file(QFINDTESTDATA("data/node-ssdp.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return datagrams;
    // A newline at the end of the file leaves an empty last piece after the split; the trimmed
    // check below keeps it from becoming a datagram.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            datagrams.append(QJsonDocument::fromJson(line).object().value(QStringLiteral("text")).toString().toUtf8());
    }
    return datagrams;
}
// A running SSDP search for a name, its strategy at hand.
struct SearchFixture
{
    explicit SearchFixture(const QString &name)
    {
        // Type 1 is the key under which initTestCase() registers the strategy creator, so that
        // must have run before a fixture is built.
        DiscoverSearchInfo info;
        info.type = 1;
        info.serviceName = name;
        search.init(2, info);
        search.start();
        // The cast is unchecked: it holds because the creator for type 1 makes an
        // SsdpSearchStrategy. The pointer is borrowed from the search's own list and is good only
        // while the search lives.
        strategy = static_cast<SsdpSearchStrategy *>(search.getStrategies().front().get());
    }
    DiscoverSearch search;
    SsdpSearchStrategy *strategy = nullptr;
};

// An SSDP service strategy announcing a name, and the clients it reports.
struct ServiceFixture
{
    // Here the strategy is a plain member joined to the service by setOwner(), not one made
    // through the factory, so the tests can call its handlers directly.
    explicit ServiceFixture(const QString &name)
    {
        DiscoverServiceInfo info;
        info.serviceName = name;
        service.init(1, info);
        strategy.setOwner(&service);
    }
    SsdpServiceStrategy strategy;
    DiscoverService service;
    // Declared after the strategy because members are built in order and the spy needs the
    // finished object to connect to. It is listening before the constructor body runs.
    QSignalSpy clients{&strategy, &DiscoverServiceStrategy::clientComming};
};
} // namespace

class tst_SsdpStrategies : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void searchRequests_data();
    void searchRequests();
    void answersAreBoundedPerAddress();
    void answersAreBoundedInAll();
    void byebyeCountsOnlyFromTheFoundAddress_data();
    void byebyeCountsOnlyFromTheFoundAddress();
    void quitStopsAnswering();
    void answerFindsThenKeepsAlive();
    void moveIsTakenOnlyFromTheServiceItself_data();
    void moveIsTakenOnlyFromTheServiceItself();
    void searchesForUnknownNotifiesAreBounded();
    void standardStackMessagesAreReadOrSkipped();
    void answerToOurSearchConfirms();
};

void tst_SsdpStrategies::initTestCase()
{
    // The spy keeps signal arguments as variants, and the tests read this type back from them with
    // value().
    qRegisterMetaType<FindDiscoverServiceInfo>("Discover::FindDiscoverServiceInfo");
    DiscoverFactory::instance()->registerSearchCreator(1, [] { return std::make_unique<SsdpSearchStrategy>(); });
}

// Each row differs from the accepted request in one respect. The rows fix that the service name
// and the header name ignore case, while the start line and the quotes round ssdp:discover must
// match exactly.
void tst_SsdpStrategies::searchRequests_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("answers");
    QTest::newRow("ours") << mSearch("svc") << 1;
    QTest::newRow("name in other case") << mSearch("SVC") << 1;
    QTest::newRow("lower-case man header") << mSearch("svc", "man: \"ssdp:discover\"") << 1;
    QTest::newRow("man without quotes") << mSearch("svc", "MAN: ssdp:discover") << 0;
    QTest::newRow("lower-case start line") << mSearch("svc", "MAN: \"ssdp:discover\"", "m-search * HTTP/1.1") << 0;
    QTest::newRow("other service") << mSearch("printer") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
    // The length is given because the bytes start with a zero, where a plain string constructor
    // would stop and yield an empty array, repeating the row above.
    QTest::newRow("binary") << QByteArray("\x00\xff\r\n\r\n\x01", 7) << 0;
}

void tst_SsdpStrategies::searchRequests()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, answers);
    ServiceFixture fixture(QStringLiteral("svc"));
    SsdpServiceStrategy &strategy = fixture.strategy;
    QSignalSpy &clients = fixture.clients;
    strategy.handleSearchRequest(datagram, kPeer, 50000);
    QCOMPARE(clients.size(), answers);
    // The signal's second argument is the client's address. It is read only when an answer is
    // expected, since at(0) needs an entry.
    if (answers)
        QCOMPARE(clients.at(0).at(1).toString(), QStringLiteral("10.0.0.7"));
}

void tst_SsdpStrategies::answersAreBoundedPerAddress()
{
    // Time stands still until the test moves it, so all the requests in the loop fall in one
    // moment however slowly they run.
    FakeDiscoverClock clock;
    ServiceFixture fixture(QStringLiteral("svc"));
    SsdpServiceStrategy &strategy = fixture.strategy;
    QSignalSpy &clients = fixture.clients;
    for (int i = 0; i < 1000; ++i)
        strategy.handleSearchRequest(mSearch("svc"), kPeer, 50000);
    // Of 1000 requests from one address 10 are answered; the other 990 leave no signal.
    QCOMPARE(clients.size(), 10);
    // Another address has its own allowance, so kPeer's spent one does not silence it: 10 becomes
    // 11.
    strategy.handleSearchRequest(mSearch("svc"), QHostAddress(QStringLiteral("10.0.0.8")), 50000);
    QCOMPARE(clients.size(), 11);
    // After the clock reads 1000 ms kPeer is answered again, giving 12. One request shows that the
    // allowance returns, not how much of it.
    FakeDiscoverClock::nowMs = 1000;
    strategy.handleSearchRequest(mSearch("svc"), kPeer, 50000);
    QCOMPARE(clients.size(), 12);
}

void tst_SsdpStrategies::quitStopsAnswering()
{
    ServiceFixture fixture(QStringLiteral("svc"));
    SsdpServiceStrategy &strategy = fixture.strategy;
    QSignalSpy &clients = fixture.clients;
    // The same request is answered once in searchRequests(), so the zero below comes from quit()
    // alone.
    strategy.quit();
    strategy.handleSearchRequest(mSearch("svc"), kPeer, 50000);
    QCOMPARE(clients.size(), 0);
}

void tst_SsdpStrategies::answerFindsThenKeepsAlive()
{
    SearchFixture fixture(QStringLiteral("svc"));
    DiscoverSearch &search = fixture.search;
    SsdpSearchStrategy *strategy = fixture.strategy;
    QSignalSpy reports(&search, &DiscoverSearch::discoverService);
    strategy->onDataReady(answer("u1", "10.0.0.7:4000"), kPeer, 1900);
    // Same uuid, other LOCATION: a search answer must not move a known service, even when it comes
    // from the address that was first reported.
    strategy->onDataReady(answer("u1", "10.0.0.9:5000"), kPeer, 1900);
    strategy->onDataReady(answer("", "10.0.0.7:4000"), kPeer, 1900); // no USN: never a new service
    // Three answers give two reports: state 2 for the find and state 3 for the keep-alive. The one
    // without a USN adds none.
    QCOMPARE(reports.size(), 2);
    const auto found = reports.at(0).at(1).value<FindDiscoverServiceInfo>();
    QCOMPARE(found.state, 2);
    QCOMPARE(found.ip, QStringLiteral("10.0.0.7"));
    QCOMPARE(found.port, quint16(4000));
    // A 200 OK of a known service is a keep-alive with the stored address.
    QCOMPARE(reports.at(1).at(1).value<FindDiscoverServiceInfo>().state, 3);
    QCOMPARE(reports.at(1).at(1).value<FindDiscoverServiceInfo>().ip, QStringLiteral("10.0.0.7"));
}

void tst_SsdpStrategies::moveIsTakenOnlyFromTheServiceItself_data()
{
    // Found at 10.0.0.7:4000; a NOTIFY alive of its uuid arrives.
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QString>("storedLocation");
    QTest::newRow("new port, from the service") << "10.0.0.7" << "10.0.0.7:4001" << QList<int>{4, 3} << "10.0.0.7:4001";
    QTest::newRow("same place, from the service") << "10.0.0.7" << "10.0.0.7:4000" << QList<int>{3} << "10.0.0.7:4000";
    QTest::newRow("another address naming itself") << "10.0.0.9" << "10.0.0.9:4001" << QList<int>{} << "10.0.0.7:4000";
    QTest::newRow("third party") << "10.0.0.66" << "10.0.0.9:4001" << QList<int>{} << "10.0.0.7:4000";
}

void tst_SsdpStrategies::moveIsTakenOnlyFromTheServiceItself()
{
    QFETCH(QString, sender);
    QFETCH(QString, location);
    QFETCH(QList<int>, states);
    QFETCH(QString, storedLocation);
    SearchFixture fixture(QStringLiteral("svc"));
    DiscoverSearch &search = fixture.search;
    SsdpSearchStrategy *strategy = fixture.strategy;
    strategy->onDataReady(answer("u1", "10.0.0.7:4000"), kPeer, 1900);
    QSignalSpy reports(&search, &DiscoverSearch::discoverService);
    strategy->onMulticastDataReady(notifyAlive("u1", location), QHostAddress(sender), 1900);
    QList<int> seen;
    for (const auto &report : reports)
        seen.append(report.at(1).value<FindDiscoverServiceInfo>().state);
    QCOMPARE(seen, states);
    const FindDiscoverServiceInfo stored = search.findService(QStringLiteral("u1"));
    QCOMPARE(QStringLiteral("%1:%2").arg(stored.ip).arg(stored.port), storedLocation);
}

void tst_SsdpStrategies::searchesForUnknownNotifiesAreBounded()
{
    FakeDiscoverClock clock;
    // In place before the search starts, so the count below also takes in what starting it logs.
    LogCapture log;
    SearchFixture fixture(QStringLiteral("svc"));
    SsdpSearchStrategy *strategy = fixture.strategy;
    // Each uuid is new, so each NOTIFY alone would be a reason to search. They share one sender
    // and one moment of the fake clock, and the log lines, which stand for the searches sent, stop
    // at 10.
    for (int i = 0; i < 500; ++i)
        strategy->onMulticastDataReady(notifyAlive(QStringLiteral("forged-%1").arg(i), "10.0.0.7:1"), kPeer, 1900);
    QCOMPARE(log.count(QStringLiteral("handle time out search")), 10);
}

void tst_SsdpStrategies::standardStackMessagesAreReadOrSkipped()
{
    const QList<QByteArray> datagrams = nodeSsdpDatagrams();
    // Without this an unreadable capture would show up only as a missing client further down.
    QVERIFY(!datagrams.isEmpty());
    ServiceFixture serviceSide(QStringLiteral("nf"));
    SearchFixture searchSide(QStringLiteral("nf"));
    DiscoverSearch &search = searchSide.search;
    QSignalSpy reports(&search, &DiscoverSearch::discoverService);
    for (const QByteArray &datagram : datagrams) {
        // Each datagram goes to all three handlers whatever its kind, so each handler also meets
        // messages meant for the others.
        serviceSide.strategy.handleSearchRequest(datagram, kPeer, 1900);
        searchSide.strategy->onMulticastDataReady(datagram, kPeer, 1900);
        searchSide.strategy->onDataReady(datagram, kPeer, 1900);
    }
    // Their M-SEARCH for urn:nf:1 is ours in form; their NOTIFYs have an unquoted NTS and
    // their targets carry no "nf:1" NT, so they find nothing here.
    QVERIFY(serviceSide.clients.size() >= 1);
    // Reports are allowed here, but none without a uuid; with no reports the loop passes.
    for (const auto &report : reports)
        QVERIFY(!report.at(1).value<FindDiscoverServiceInfo>().uuid.isEmpty());
}

void tst_SsdpStrategies::answersAreBoundedInAll()
{
    // Answers were limited per source only: many spoofed sources together got one each.
    FakeDiscoverClock clock;
    ServiceFixture fixture(QStringLiteral("svc"));
    for (int round = 0; round < 5; ++round) {
        for (int source = 0; source < 600; ++source)
            fixture.strategy.handleSearchRequest(mSearch("svc"), QHostAddress(QStringLiteral("10.3.%1.%2").arg(source / 250).arg(source % 250 + 1)), 1900);
    }
    const DiscoverRateLimit::Limits limits;
    QCOMPARE(fixture.clients.size(), limits.firstContacts + limits.global);
    FakeDiscoverClock::nowMs += DiscoverTimings::answerWindowMs;
    fixture.strategy.handleSearchRequest(mSearch("svc"), kPeer, 1900);
    QCOMPARE(fixture.clients.size(), limits.firstContacts + limits.global + 1);
}

void tst_SsdpStrategies::byebyeCountsOnlyFromTheFoundAddress_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("gone");
    QTest::newRow("the found address") << "10.0.0.7" << true;
    QTest::newRow("another address") << "10.0.0.66" << false;
}

void tst_SsdpStrategies::byebyeCountsOnlyFromTheFoundAddress()
{
    QFETCH(QString, sender);
    QFETCH(bool, gone);
    SearchFixture fixture(QStringLiteral("svc"));
    fixture.strategy->onDataReady(answer("u1", "10.0.0.7:4000"), kPeer, 1900);
    const QByteArray byebye = QByteArrayLiteral("NOTIFY * HTTP/1.1\r\nNT: svc:1\r\nHOST: 239.255.255.250:1900\r\n"
                                                "NTS: \"ssdp:byebye\"\r\nUSN: u1\r\nINFORMATION: \r\n");
    fixture.strategy->onMulticastDataReady(byebye, QHostAddress(sender), 1900);
    QCOMPARE(fixture.search.hasService(QStringLiteral("u1"), 1), !gone);
}

void tst_SsdpStrategies::answerToOurSearchConfirms()
{
    FakeDiscoverClock clock;
    SearchFixture fixture(QStringLiteral("svc")); // its start sent an M-SEARCH at 0
    fixture.strategy->onMulticastDataReady(answer("u1", "10.0.0.7:4000"), kPeer, 1900);
    QVERIFY(!fixture.search.isConfirmed(QStringLiteral("u1")));
    fixture.strategy->onDataReady(answer("u1", "10.0.0.7:4000"), kPeer, 1900);
    QVERIFY(fixture.search.isConfirmed(QStringLiteral("u1")));
    FakeDiscoverClock::nowMs = DiscoverTimings::answerWaitMs + 1;
    fixture.strategy->onDataReady(answer("u2", "10.0.0.8:4000"), QHostAddress(QStringLiteral("10.0.0.8")), 1900);
    QVERIFY(fixture.search.hasService(QStringLiteral("u2"), 1));
    QVERIFY(!fixture.search.isConfirmed(QStringLiteral("u2")));
}

QTEST_GUILESS_MAIN(tst_SsdpStrategies)
#include "tst_ssdpstrategies.moc"
