#include "nearfield/connection/CommonBodyHandlers.h"
#include "nearfield/core/CodeTables_p.h"
#include "nearfield/transfer/FileOperations.h"
#include "nearfield/transfer/TaskOperate.h"

#include <QtTest>

using namespace Nearfield;

class tst_FileOperations : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void eachKindOnce_data();
    void eachKindOnce();
    void otherBodiesAreNoOperation_data();
    void otherBodiesAreNoOperation();
};

void tst_FileOperations::eachKindOnce_data()
{
    // The wire numbers and statuses peers and hosts rely on, written out.
    QTest::addColumn<int>("bodyType");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("sent");
    QTest::newRow("cancel") << 4 << 15 << 9;
    QTest::newRow("pause") << 5 << 12 << 5;
    QTest::newRow("resume") << 6 << 13 << 6;
}

void tst_FileOperations::eachKindOnce()
{
    QFETCH(int, bodyType);
    QFETCH(int, requested);
    QFETCH(int, sent);
    const FileOperationKind *kind = fileOperationKindOf(AdaptType(bodyType));
    QVERIFY(kind);
    QCOMPARE(int(kind->requestedStatus), requested);
    QCOMPARE(int(kind->sentStatus), sent);
    QCOMPARE(operateTypeToStatus(bodyType), sent);

    const FileOperation *operation = FileOperations::find(AdaptType(bodyType));
    QVERIFY(operation);
    QCOMPARE(operation->kind, kind);
    for (const bool isSender : {true, false}) {
        const std::shared_ptr<TaskOperate> operate = FileOperations::makeTaskOperate(AdaptType(bodyType), isSender);
        QVERIFY(operate);
        QCOMPARE(int(operate->getOperateCode()), bodyType);
        QCOMPARE(int(operate->getStatus()), requested);
        QCOMPARE(int(operate->getSentStatus()), sent);
        QVERIFY(!operate->cancelledFile());
    }

    // A peer's request of the kind is answered.
    CommonBodyHandlers handlers;
    FileOperations::registerAnswers(handlers);
    QVERIFY(handlers.handles(AdaptType(bodyType)));
}

void tst_FileOperations::otherBodiesAreNoOperation_data()
{
    QTest::addColumn<int>("bodyType");
    QTest::newRow("none") << int(AdaptType::None);
    QTest::newRow("message") << int(AdaptType::Message);
    QTest::newRow("block") << int(AdaptType::StreamBlock);
    QTest::newRow("file request") << int(AdaptType::StreamInfo);
}

void tst_FileOperations::otherBodiesAreNoOperation()
{
    QFETCH(int, bodyType);
    QVERIFY(!fileOperationKindOf(AdaptType(bodyType)));
    QVERIFY(!FileOperations::find(AdaptType(bodyType)));
    QVERIFY(!FileOperations::makeTaskOperate(AdaptType(bodyType), true));
    QVERIFY(!FileOperations::makeTaskOperate(AdaptType(bodyType), false));
    QCOMPARE(operateTypeToStatus(bodyType), -1);
    CommonBodyHandlers handlers;
    FileOperations::registerAnswers(handlers);
    QVERIFY(!handlers.handles(AdaptType(bodyType)));
}

QTEST_MAIN(tst_FileOperations)
#include "tst_fileoperations.moc"
