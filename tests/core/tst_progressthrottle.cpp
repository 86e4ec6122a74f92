#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/ProgressThrottle_p.h"

#include <QtTest>

using namespace Nearfield;

namespace {
NearFileInfo fileAt(qint64 length, qint64 offset)
{
    NearFileInfo info;
    info.fileLength = length;
    info.fileOffset = offset;
    return info;
}

QVariant storedProgress(const QObject &reporter)
{
    return reporter.property(Keys::PreTransmissionProgress.toLatin1().constData());
}
} // namespace

class tst_ProgressThrottle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void sequences_data();
    void sequences();
    void emptyFileNeverNotifies();
    void nullReporterNeverNotifies();
    void precisionFromSettings();
    void precisionSetting_data();
    void precisionSetting();
    void dataSendPerSecondSetting();
};

void tst_ProgressThrottle::cleanup()
{
    NearDataCacheManager::instance()->setData({});
}

void tst_ProgressThrottle::sequences_data()
{
    // Length 10000: an offset of 1 is 0.01 %.
    QTest::addColumn<int>("precision");
    QTest::addColumn<QList<qint64>>("offsets");
    QTest::addColumn<QList<bool>>("notified");
    QTest::addColumn<float>("finalStored");

    QTest::newRow("precision 1: 0.5, 1.2, 1.9")
        << 1 << QList<qint64>{50, 120, 190} << QList<bool>{false, true, false} << 1.2f;
    QTest::newRow("precision 1: going back to a new whole percent")
        << 1 << QList<qint64>{120, 50} << QList<bool>{true, true} << 0.5f;
    QTest::newRow("precision 2: 0.05, 0.2, then lower, then within the step, then past it")
        << 2 << QList<qint64>{5, 20, 15, 25, 31} << QList<bool>{false, true, false, false, true} << 0.31f;
    QTest::newRow("precision 2: a step of 0.1 in single precision passes")
        << 2 << QList<qint64>{20, 30} << QList<bool>{true, true} << 0.3f;
    QTest::newRow("precision 3: 0.01 is within the step, 0.02 past it")
        << 3 << QList<qint64>{1, 2} << QList<bool>{false, true} << 0.02f;
    QTest::newRow("precision 4: 0 within, 0.01 past")
        << 4 << QList<qint64>{0, 1} << QList<bool>{false, true} << 0.01f;
    QTest::newRow("precision 0: every call")
        << 0 << QList<qint64>{0, 0, 5} << QList<bool>{true, true, true} << 0.05f;
}

void tst_ProgressThrottle::sequences()
{
    QFETCH(int, precision);
    QFETCH(QList<qint64>, offsets);
    QFETCH(QList<bool>, notified);
    QFETCH(float, finalStored);

    QObject reporter;
    for (int i = 0; i < offsets.size(); ++i) {
        QVERIFY2(needNotifyProgress(fileAt(10000, offsets.at(i)), &reporter, precision) == notified.at(i),
                 qPrintable(QStringLiteral("call %1").arg(i)));
    }
    const QVariant stored = storedProgress(reporter);
    QCOMPARE(int(stored.userType()), int(QMetaType::Float));
    QCOMPARE(stored.toFloat(), finalStored);
}

void tst_ProgressThrottle::emptyFileNeverNotifies()
{
    QObject reporter;
    reporter.setProperty(Keys::PreTransmissionProgress.toLatin1().constData(), QVariant(3.5f));
    for (int precision = 0; precision <= 4; ++precision)
        QVERIFY(!needNotifyProgress(fileAt(0, 10), &reporter, precision));
    QVERIFY(!needNotifyProgress(fileAt(0, 10), &reporter));
    QCOMPARE(storedProgress(reporter).toFloat(), 3.5f);
}

void tst_ProgressThrottle::nullReporterNeverNotifies()
{
    QVERIFY(!needNotifyProgress(fileAt(100, 50), nullptr));
    QVERIFY(!needNotifyProgress(fileAt(100, 50), nullptr, 0));
}

void tst_ProgressThrottle::precisionFromSettings()
{
    NearDataCacheManager::instance()->setData({{Keys::ProgressNotifyPrecision, 1}});
    QObject reporter;
    QVERIFY(!needNotifyProgress(fileAt(10000, 50), &reporter)); // 0.5 % at precision 1
    NearDataCacheManager::instance()->setData({{Keys::ProgressNotifyPrecision, 0}});
    QVERIFY(needNotifyProgress(fileAt(10000, 50), &reporter));
}

void tst_ProgressThrottle::precisionSetting_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("precision");
    QTest::newRow("absent") << QVariant() << 2;
    QTest::newRow("-1") << QVariant(-1) << 2;
    QTest::newRow("7") << QVariant(7) << 2;
    QTest::newRow("0") << QVariant(0) << 0;
    QTest::newRow("3") << QVariant(3) << 3;
    QTest::newRow("4") << QVariant(4) << 4;
    QTest::newRow("4.5 out of range") << QVariant(4.5) << 2;
    QTest::newRow("text 3") << QVariant(QStringLiteral("3")) << 3;
    QTest::newRow("not a number") << QVariant(QStringLiteral("fine")) << 2;
}

void tst_ProgressThrottle::precisionSetting()
{
    QFETCH(QVariant, stored);
    QFETCH(int, precision);
    QVariantMap data;
    if (stored.isValid())
        data.insert(Keys::ProgressNotifyPrecision, stored);
    NearDataCacheManager::instance()->setData(data);
    QCOMPARE(NearDataCacheManager::instance()->progressNotifyPrecision(), precision);
}

void tst_ProgressThrottle::dataSendPerSecondSetting()
{
    QCOMPARE(NearDataCacheManager::instance()->dataSendPerSecond(), 0);
    NearDataCacheManager::instance()->setData({{Keys::DataSendPerSecond, 2048000}});
    QCOMPARE(NearDataCacheManager::instance()->dataSendPerSecond(), 2048000);
    QCOMPARE(NearDataCacheManager::instance()->value(QStringLiteral("missing"), 9).toInt(), 9);
}

QTEST_GUILESS_MAIN(tst_ProgressThrottle)
#include "tst_progressthrottle.moc"
