#include "nearfield/core/NearObjectManager_p.h"

#include "PooledTestObjects.h"

#include <QtTest>

#include <thread>

using Nearfield::NearObjectManager;

namespace {
template <typename F>
void onWorker(F &&work)
{
    std::thread worker(std::forward<F>(work));
    worker.join();
}
} // namespace

class tst_NearObjectManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void sameInstanceEverywhere();
    void mainThreadReuseIsFifo();
    void obtainedOnWorkerReleasedOnMain();
    void obtainedOnMainReleasedOnWorker();
};

void tst_NearObjectManager::initTestCase()
{
    Nearfield::getMainThreadId(); // this thread is the library's main thread
    QVERIFY(NearObjectManager::instance());
}

void tst_NearObjectManager::sameInstanceEverywhere()
{
    NearObjectManager *fromWorker = nullptr;
    onWorker([&] { fromWorker = NearObjectManager::instance(); });
    QCOMPARE(fromWorker, NearObjectManager::instance());
    QCOMPARE(zentrix::KSingleton::getSingleton(QStringLiteral("NearObjectManager")),
             static_cast<zentrix::KSingleton *>(NearObjectManager::instance()));
}

void tst_NearObjectManager::mainThreadReuseIsFifo()
{
    NearObjectManager *manager = NearObjectManager::instance();
    auto a = manager->getFree<PooledThing>();
    auto b = manager->getFree<PooledThing>();
    QVERIFY(a && b);
    PooledThing *rawA = a.get();
    PooledThing *rawB = b.get();
    a->value = 7;
    a.reset();
    b.reset();
    auto first = manager->getFree<PooledThing>();
    auto second = manager->getFree<PooledThing>();
    QCOMPARE(first.get(), rawA);
    QCOMPARE(second.get(), rawB);
    QCOMPARE(first->value, 0);
}

void tst_NearObjectManager::obtainedOnWorkerReleasedOnMain()
{
    // The other-thread pool gets its object back although the main thread let it go.
    NearObjectManager *manager = NearObjectManager::instance();
    std::shared_ptr<PooledThing> fromWorker;
    onWorker([&] { fromWorker = manager->getFree<PooledThing>(); });
    QVERIFY(fromWorker);
    PooledThing *raw = fromWorker.get();
    fromWorker.reset();

    std::shared_ptr<PooledThing> again;
    onWorker([&] { again = manager->getFree<PooledThing>(); });
    QCOMPARE(again.get(), raw);
    // and the main pool never saw it
    QVERIFY(manager->getFree<PooledThing>().get() != raw);
}

void tst_NearObjectManager::obtainedOnMainReleasedOnWorker()
{
    NearObjectManager *manager = NearObjectManager::instance();
    auto drain = manager->getFree<PooledThing>(); // keep the main pool's list from interfering
    auto thing = manager->getFree<PooledThing>();
    PooledThing *raw = thing.get();
    onWorker([held = std::move(thing)]() mutable { held.reset(); });
    QCoreApplication::processEvents(); // the take-back is queued to this thread
    QTRY_COMPARE(manager->getFree<PooledThing>().get(), raw);
}

QTEST_GUILESS_MAIN(tst_NearObjectManager)
#include "tst_nearobjectmanager.moc"
