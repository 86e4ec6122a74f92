/*
 * Checks which registrations CommonBodyHandlers accepts and what it answers for kinds it holds no
 * handler for. handles() asks whether a kind is taken, while handle() runs the handler and returns
 * whether there was one. Each test registers through lambdas that record their calls, so a wrong
 * dispatch shows even when the return value looks right.
 */
#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/CommonBodyHandlers.h"

#include <QtTest>

using namespace Nearfield;

class tst_CommonBodyHandlers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void firstRegistrationStays();
    void unknownKindsNeverTaken_data();
    void unknownKindsNeverTaken();
};

void tst_CommonBodyHandlers::firstRegistrationStays()
{
    // A later registration must not take a kind over from the handler the channels rely on.
    CommonBodyHandlers handlers;
    // The handlers write their name and task id here, so one comparison shows which ran, how often
    // and with what id.
    QStringList calls;
    handlers.registerHandler(AdaptType::StreamPause, [&calls](qint64 taskId, const std::shared_ptr<ConnectChannel> &,
                                                              const std::shared_ptr<AdaptDataPackage> &) {
        calls.append(QStringLiteral("first %1").arg(taskId));
    });
    handlers.registerHandler(AdaptType::StreamPause, [&calls](qint64, const std::shared_ptr<ConnectChannel> &,
                                                              const std::shared_ptr<AdaptDataPackage> &) {
        calls.append(QStringLiteral("second"));
    });
    // An empty function does not count as a registration: the kind stays free and handle() returns
    // false instead of calling it.
    handlers.registerHandler(AdaptType::StreamCancel, AdaptPackageHandler());

    QVERIFY(handlers.handles(AdaptType::StreamPause));
    QVERIFY(!handlers.handles(AdaptType::StreamCancel));
    // The null channel is fine here because the lambdas ignore it; id 7 must come through as
    // "first 7".
    QVERIFY(handlers.handle(AdaptType::StreamPause, 7, nullptr, std::make_shared<AdaptDataPackage>()));
    QVERIFY(!handlers.handle(AdaptType::StreamCancel, 8, nullptr, std::make_shared<AdaptDataPackage>()));
    QCOMPARE(calls, QStringList{QStringLiteral("first 7")});
}

void tst_CommonBodyHandlers::unknownKindsNeverTaken_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("none") << int(AdaptType::None);
    // One past StreamContinue tests the upper edge of the table, where an off-by-one bound would
    // show.
    QTest::newRow("above the known") << int(AdaptType::StreamContinue) + 1;
    QTest::newRow("negative") << -1;
    QTest::newRow("far above") << 255;
}

void tst_CommonBodyHandlers::unknownKindsNeverTaken()
{
    // A kind outside the table is neither stored nor looked up out of its bounds.
    QFETCH(int, kind);
    CommonBodyHandlers handlers;
    int calls = 0;
    handlers.registerHandler(AdaptType(kind), [&calls](qint64, const std::shared_ptr<ConnectChannel> &,
                                                       const std::shared_ptr<AdaptDataPackage> &) { ++calls; });
    QVERIFY(!handlers.handles(AdaptType(kind)));
    QVERIFY(!handlers.handle(AdaptType(kind), 1, nullptr, std::make_shared<AdaptDataPackage>()));
    QCOMPARE(calls, 0);
}

QTEST_MAIN(tst_CommonBodyHandlers)
#include "tst_commonbodyhandlers.moc"
