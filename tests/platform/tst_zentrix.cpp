#include "platform/zentrix/KSingleton.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {
class Named : public zentrix::KSingleton
{
    Q_OBJECT
public:
    Named() { ++made; }
    ~Named() override { --made; }
    static inline std::atomic<int> made{0};
};
} // namespace

class tst_Zentrix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void oneObjectPerName();
    void creatorMayAskForOtherSingletons();
    void concurrentRegistrationKeepsOne();
};

void tst_Zentrix::oneObjectPerName()
{
    const QString name = QStringLiteral("tst.one");
    QVERIFY(!zentrix::KSingleton::getSingleton(name));
    zentrix::KSingleton::registerSingleton(name, [] { return new Named; }, [](zentrix::KSingleton *o) { delete o; });
    zentrix::KSingleton *first = zentrix::KSingleton::getSingleton(name);
    QVERIFY(first);
    zentrix::KSingleton::registerSingleton(name, [] { return new Named; }, [](zentrix::KSingleton *o) { delete o; });
    QCOMPARE(zentrix::KSingleton::getSingleton(name), first);
}

void tst_Zentrix::creatorMayAskForOtherSingletons()
{
    // Guards against a registry that runs creators under its own lock and deadlocks here.
    const QString outer = QStringLiteral("tst.outer");
    const QString inner = QStringLiteral("tst.inner");
    zentrix::KSingleton::registerSingleton(
        outer,
        [inner] {
            zentrix::KSingleton::registerSingleton(inner, [] { return new Named; },
                                                   [](zentrix::KSingleton *o) { delete o; });
            return new Named;
        },
        [](zentrix::KSingleton *o) { delete o; });
    QVERIFY(zentrix::KSingleton::getSingleton(outer));
    QVERIFY(zentrix::KSingleton::getSingleton(inner));
}

void tst_Zentrix::concurrentRegistrationKeepsOne()
{
    const QString name = QStringLiteral("tst.race");
    const int before = Named::made.load();
    std::vector<std::thread> threads;
    std::vector<zentrix::KSingleton *> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            zentrix::KSingleton::registerSingleton(name, [] { return new Named; },
                                                   [](zentrix::KSingleton *o) { delete o; });
            seen[i] = zentrix::KSingleton::getSingleton(name);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (zentrix::KSingleton *object : seen)
        QCOMPARE(object, seen.front());
    QCOMPARE(Named::made.load(), before + 1);
}

QTEST_GUILESS_MAIN(tst_Zentrix)
#include "tst_zentrix.moc"
