// The controller: ids, posting order, shared copies, the one-per-process rule, and that its
// destruction (also from inside a callback) and the manager's unInit leave no discovery
// thread behind. Strategies are the socket-free fakes on bit 16.
#include "DiscoverFakes.h"
#include "LogCapture.h"
#include "ThreadCount.h"

#include "discover/DiscoverController.h"
#include "discover/DiscoverControllerImpl_p.h"
#include "discover/DiscoverService_p.h"
#include "nearfield/core/NearFieldManager.h"

#include <QtTest>

using namespace Discover;

namespace {
// Only the type bit and the name are set. One bit means one report per search, which the tests
// below count on; noCallbackAfterDestruction widens the type to 16 | 32 itself.
DiscoverSearchInfo echoSearch()
{
    DiscoverSearchInfo info;
    info.type = 16;
    info.serviceName = QStringLiteral("echo");
    return info;
}

// The uuid is left unset on purpose: serviceClientsReachTheCallback checks that one has been
// generated for it.
DiscoverServiceInfo fakeService()
{
    DiscoverServiceInfo info;
    info.type = 16;
    info.serviceName = QStringLiteral("svc");
    return info;
}
} // namespace

class tst_DiscoverController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void idsAreConsecutiveAcrossSearchesAndServices();
    void searchReportsReachTheCallbackOnTheCreatingThread();
    void serviceClientsReachTheCallback();
    void stopRightAfterStartRunsAfterIt();
    void copiesShareOneImplementation();
    void secondControllerDoesNothingWhileTheFirstRuns();
    void destructionFromACallbackEndsTheThread();
    void noCallbackAfterDestruction();
    void lastReleaseOnTheDiscoveryThread();
    void lineBreaksInAnnouncedFieldsAreRefused_data();
    void lineBreaksInAnnouncedFieldsAreRefused();
    void unknownIdsOnlyLog();
    void managerUnInitEndsDiscovery();
    void factoryKeepsTheFirstCreator();
};

// Qt runs this once, before the first test. The registration lasts for the whole process, and
// factoryKeepsTheFirstCreator depends on it.
void tst_DiscoverController::initTestCase()
{
    registerFakeStrategies();
}

// Runs after each test and each data row. As only one controller can run per process, one still
// winding down would make the next test's controller hand out id 0. The wait also spins the event
// loop, which a deferred deletion needs.
void tst_DiscoverController::cleanup()
{
    // A controller let go while its work item ran is deleted through the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(!DiscoverControllerImpl::isAnyRunning(), 5000);
}

void tst_DiscoverController::idsAreConsecutiveAcrossSearchesAndServices()
{
    DiscoverController controller;
    const quint64 first = controller.startSearch(echoSearch(), nullptr);
    const quint64 second = controller.startService(fakeService(), nullptr);
    // Only a positive id is asked for, not 1, because earlier tests may already have drawn ids
    // from the same counter.
    QVERIFY(first > 0);
    QCOMPARE(second, first + 1);
    // The call draws an id itself. If the search got 1 and the service 2, this one is 3, so
    // searches and services share one sequence.
    QCOMPARE(nextDiscoverId(), second + 1);
}

void tst_DiscoverController::searchReportsReachTheCallbackOnTheCreatingThread()
{
    DiscoverController controller;
    QList<FindDiscoverServiceInfo> reports;
    QThread *callbackThread = nullptr;
    // The callback writes to locals without a lock, which holds only because it runs on this
    // thread, inside the wait below. A failed check leaves just the lambda, so the report is not
    // appended and the wait then times out.
    const quint64 id = controller.startSearch(echoSearch(), [&](quint64 type, const FindDiscoverServiceInfo &info, bool changed) {
        QCOMPARE(type, quint64(16));
        QVERIFY(changed);
        callbackThread = QThread::currentThread();
        reports.append(info);
    });
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 5000);
    QCOMPARE(reports.at(0).searchId, id);
    QCOMPARE(reports.at(0).state, 2);
    QCOMPARE(reports.at(0).uuid, QStringLiteral("echo-16"));
    QCOMPARE(callbackThread, QThread::currentThread());
}

void tst_DiscoverController::serviceClientsReachTheCallback()
{
    DiscoverController controller;
    QList<DiscoverCommingClientInfo> clients;
    controller.startService(fakeService(), [&](const DiscoverCommingClientInfo &client) { clients.append(client); });
    QTRY_COMPARE_WITH_TIMEOUT(clients.size(), 1, 5000);
    QCOMPARE(clients.at(0).type, quint64(16));
    QCOMPARE(clients.at(0).ip, QStringLiteral("10.0.0.99"));
    QCOMPARE(clients.at(0).serviceName, QStringLiteral("svc"));
    // A generated uuid: 32 lower-case hexadecimal digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(clients.at(0).uuid).hasMatch(),
             qPrintable(clients.at(0).uuid));
}

void tst_DiscoverController::stopRightAfterStartRunsAfterIt()
{
    // Declared before the controller and so destroyed after it: lines logged while the controller
    // shuts down still find the capture alive.
    LogCapture log;
    DiscoverController controller;
    int calls = 0;
    const quint64 id = controller.startSearch(echoSearch(), [&](quint64, const FindDiscoverServiceInfo &, bool) { ++calls; });
    // Posted behind the start. Once the stop line is logged, the start must have run, which is why
    // its line is checked without a wait.
    controller.stopSearch(id);
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("stop search id = %1").arg(id)) == 1, 5000);
    QVERIFY(log.count(QStringLiteral("start search type = 16, service name = echo")) == 1);
    // Lets the event loop deliver a report that is still queued. Without this, zero calls would
    // prove nothing.
    QTest::qWait(30);
    // The report queued by the start found the search gone.
    QCOMPARE(calls, 0);
}

void tst_DiscoverController::copiesShareOneImplementation()
{
    LogCapture log;
    // Held by pointer so that it can be destroyed while the copy lives on.
    auto original = std::make_unique<DiscoverController>();
    DiscoverController copy(*original);
    const quint64 id = original->startSearch(echoSearch(), nullptr);
    original.reset();
    // The id came from the original. The stop is logged only if the copy reaches the same search
    // and the original's end has not stopped the shared thread.
    copy.stopSearch(id);
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("stop search id = %1").arg(id)) == 1, 5000);
}

void tst_DiscoverController::secondControllerDoesNothingWhileTheFirstRuns()
{
    LogCapture log;
    auto first = std::make_unique<DiscoverController>();
    {
        DiscoverController second;
        QCOMPARE(log.count(QStringLiteral("another discovery controller runs")), 1);
        // An id of 0 means that nothing was started; real ids are above 0.
        QCOMPARE(second.startSearch(echoSearch(), nullptr), quint64(0));
        QCOMPARE(second.startService(fakeService(), nullptr), quint64(0));
    }
    // The second controller is gone by now, and its destruction must not have given up the place
    // held by the first.
    QVERIFY(first->startSearch(echoSearch(), nullptr) > 0);
    // No event loop runs between this and the third controller, so an ordinary release has to free
    // the place before it returns.
    first.reset();
    DiscoverController third;
    QVERIFY(third.startSearch(echoSearch(), nullptr) > 0);
}

void tst_DiscoverController::destructionFromACallbackEndsTheThread()
{
    const int threadsBefore = settledThreadCount();
    auto controller = std::make_unique<DiscoverController>();
    // Shows that the discovery thread appears in the count. Otherwise the check for its end could
    // pass without having measured anything.
    QVERIFY(processThreadCount() > threadsBefore);
    bool called = false;
    controller->startSearch(echoSearch(), [&](quint64, const FindDiscoverServiceInfo &, bool) {
        called = true;
        // Destroys the controller while its own callback is still on the stack. Nothing captured
        // is used after this, and the flag is set first.
        controller.reset();
    });
    QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= threadsBefore, 5000);
    // The next controller works: its thread and sockets are its own.
    DiscoverController next;
    int reports = 0;
    next.startSearch(echoSearch(), [&](quint64, const FindDiscoverServiceInfo &, bool) { ++reports; });
    QTRY_COMPARE_WITH_TIMEOUT(reports, 1, 5000);
}

void tst_DiscoverController::noCallbackAfterDestruction()
{
    int calls = 0;
    {
        DiscoverController controller;
        DiscoverSearchInfo info = echoSearch();
        // Two bits, so both fakes have a chance to queue a report before the controller goes.
        info.type = 16 | 32;
        controller.startSearch(info, [&](quint64, const FindDiscoverServiceInfo &, bool) { ++calls; });
        // Let the search run so its reports are queued, but do not deliver them.
        QThread::msleep(50);
    }
    QTest::qWait(50);
    QCOMPARE(calls, 0);
}

void tst_DiscoverController::lastReleaseOnTheDiscoveryThread()
{
    // Released there, the destructor would wait for the thread it runs on.
    auto impl = DiscoverControllerImpl::create();
    // A shared pointer to a shared pointer: the task's copy and the test refer to the same inner
    // reference, so the task can drop it from the other thread.
    auto holder = std::make_shared<std::shared_ptr<DiscoverControllerImpl>>(impl);
    // Written on the discovery thread and read here, hence atomic.
    std::atomic<bool> ran{false};
    impl->postTask([holder, &ran](DiscoverControllerImpl *) {
        // Gives this thread time to drop its own references. The test starts with two, impl and
        // the inner one; impl.reset() leaves the inner one, which the task then releases last.
        QThread::msleep(20);
        holder->reset();
        ran = true;
    });
    impl.reset();
    holder.reset();
    QTRY_VERIFY_WITH_TIMEOUT(ran, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!DiscoverControllerImpl::isAnyRunning(), 5000);
}

// Each row spoils one field, and together they cover the pair \r\n, a lone \n and a lone \r.
void tst_DiscoverController::lineBreaksInAnnouncedFieldsAreRefused_data()
{
    QTest::addColumn<QString>("serviceName");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("ip");
    QTest::newRow("name") << "svc\r\nLOCATION: 6.6.6.6:1" << "" << "10.0.0.1";
    QTest::newRow("uuid") << "svc" << "u\n" << "10.0.0.1";
    QTest::newRow("ip") << "svc" << "" << "10.0.0.1\r";
}

void tst_DiscoverController::lineBreaksInAnnouncedFieldsAreRefused()
{
    QFETCH(QString, serviceName);
    QFETCH(QString, uuid);
    QFETCH(QString, ip);
    LogCapture log;
    DiscoverController controller;
    DiscoverServiceInfo info = fakeService();
    // A valid service is started first, so that the update below fails for its fields and not for
    // an unknown id.
    const quint64 id = controller.startService(info, nullptr);
    QVERIFY(id > 0);
    info.serviceName = serviceName;
    info.uuid = uuid;
    info.ip = ip;
    QCOMPARE(controller.startService(info, nullptr), quint64(0));
    controller.updateService(id, info);
    // One refusal from the start and one from the update. They are counted without a wait, so both
    // must be logged before the calls return.
    QCOMPARE(log.count(QStringLiteral("refused")), 2);
}

void tst_DiscoverController::unknownIdsOnlyLog()
{
    LogCapture log;
    DiscoverController controller;
    controller.stopService(987654321);
    controller.updateService(987654322, fakeService());
    // Waits for the second request only. The two run in order, so the line for the stop is already
    // there.
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("don't find id = 987654322")) == 1, 5000);
    QCOMPARE(log.count(QStringLiteral("stop service id = 987654321 no find")), 1);
}

void tst_DiscoverController::managerUnInitEndsDiscovery()
{
    const int threadsBefore = settledThreadCount();
    Nearfield::NearFieldManager manager;
    QVERIFY(manager.init({}));
    DiscoverController *controller = manager.getDiscoverController();
    QVERIFY(controller);
    int reports = 0;
    DiscoverSearchInfo info = echoSearch();
    // Makes the search a repeating one, so unInit has to end a search that would otherwise go on.
    info.searchInterval = 1000;
    QVERIFY(controller->startSearch(info, [&](quint64, const FindDiscoverServiceInfo &, bool) { ++reports; }) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(reports, 1, 5000);
    manager.unInit();
    QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= threadsBefore, 5000);
    // The pointer is still used after unInit: the object has to outlive its thread and answer with
    // 0.
    QCOMPARE(controller->startSearch(echoSearch(), nullptr), quint64(0));
    // Far shorter than the interval of 1000, so this catches a report that was already queued, not
    // a later repeat.
    QTest::qWait(30);
    QCOMPARE(reports, 1);
}

void tst_DiscoverController::factoryKeepsTheFirstCreator()
{
    DiscoverFactory *factory = DiscoverFactory::instance();
    // This creator returns null. Had it replaced the one from initTestCase, the next check would
    // fail.
    factory->registerSearchCreator(16, [] { return std::unique_ptr<DiscoverSearchStrategy>(); });
    QVERIFY(factory->createSearchStrategy(16));
    // Types without a creator, here 4 for searches and 64 for services, give a null strategy.
    QVERIFY(!factory->createSearchStrategy(4));
    QVERIFY(!factory->createServiceStrategy(64));
    QVERIFY(factory->searchTypes().contains(16));
}

QTEST_GUILESS_MAIN(tst_DiscoverController)
#include "tst_discovercontroller.moc"
