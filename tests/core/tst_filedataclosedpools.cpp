#include "nearfield/core/FileData.h"
#include "nearfield/core/NearObjectManager_p.h"

#include <QtTest>

// Closed pools are process-wide and never reopen, hence an executable of its own.
class tst_FileDataClosedPools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void noImplementationAfterUnInit();
};

void tst_FileDataClosedPools::noImplementationAfterUnInit()
{
    Nearfield::FileData before;
    Nearfield::NearObjectManager::instance()->unInit();

    Nearfield::FileData file;
    Json::Value header;
    header["a"] = 1;
    file.setEncrypt(true);
    file.setTimeout(5);
    file.setEventData(QStringLiteral("x"));
    file.setHeader(header);
    file.setOwnerId(QStringLiteral("o"));
    file.setFilePath(QStringLiteral("/p"));
    file.setIsSender(true);
    QCOMPARE(file.getEncrypt(), false);
    QCOMPARE(file.getTimeout(), 0);
    QCOMPARE(file.getEventData(), QString());
    QVERIFY(file.getHeader().isNull());
    QCOMPARE(file.getOwnerId(), QString());
    QCOMPARE(file.getFilePath(), QString());

    // A value taken before the pools closed keeps working.
    before.setEventData(QStringLiteral("still here"));
    QCOMPARE(before.getEventData(), QStringLiteral("still here"));
}

QTEST_GUILESS_MAIN(tst_FileDataClosedPools)
#include "tst_filedataclosedpools.moc"
