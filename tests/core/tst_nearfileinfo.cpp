#include "nearfield/core/NearFileInfo_p.h"

#include "NearFileInfoCompare.h"

#include <QtTest>

#include <thread>

namespace Nearfield {
// Spells the record unqualified, as the library's own signals inside the namespace do.
class FileInfoCarrier : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void fileChanged(NearFileInfo info);
    void fileChangedByRef(const NearFileInfo &info);
};
} // namespace Nearfield

using Nearfield::NearFileInfo;

class tst_NearFileInfo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void defaults();
    void registeredUnderBothNames();
    void queuedSignalCarriesEveryField_data();
    void queuedSignalCarriesEveryField();

public Q_SLOTS:
    void onFileChanged(NearFileInfo info) { m_received.append(info); }

private:
    QList<NearFileInfo> m_received;
};

namespace {
NearFileInfo fullRecord()
{
    NearFileInfo info;
    info.taskId = Q_INT64_C(0x3FFF000012345678);
    info.ownerId = QStringLiteral("owner-\u00e9");
    info.fileId = QStringLiteral("file-1");
    info.fileMD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    info.filePath = QStringLiteral("/tmp/a b/c.bin");
    info.fileLength = Q_INT64_C(5000000000);
    info.fileOffset = Q_INT64_C(4096000000);
    info.checkType = 2;
    info.pauseFlag = 1;
    info.associateDatas.insert(QStringLiteral("event_data"), QStringLiteral("{\"k\":1}"));
    info.associateDatas.insert(QStringLiteral("x"), QString());
    return info;
}

} // namespace

void tst_NearFileInfo::initTestCase()
{
    Nearfield::registerNearFileInfoMetaType();
    Nearfield::registerNearFileInfoMetaType(); // a second call is harmless
}

void tst_NearFileInfo::defaults()
{
    const NearFileInfo info;
    QCOMPARE(info.taskId, qint64(0));
    QVERIFY(info.ownerId.isEmpty() && info.fileId.isEmpty() && info.fileMD5.isEmpty() && info.filePath.isEmpty());
    QCOMPARE(info.fileLength, qint64(0));
    QCOMPARE(info.fileOffset, qint64(0));
    QCOMPARE(info.checkType, 1);
    QCOMPARE(info.pauseFlag, 0);
    QVERIFY(info.associateDatas.isEmpty());
}

void tst_NearFileInfo::registeredUnderBothNames()
{
    const int id = qMetaTypeId<NearFileInfo>();
    QCOMPARE(QMetaType::type("NearFileInfo"), id);
    QCOMPARE(QMetaType::type("Nearfield::NearFileInfo"), id);
}

void tst_NearFileInfo::queuedSignalCarriesEveryField_data()
{
    QTest::addColumn<bool>("byReference");
    QTest::addColumn<bool>("fromWorker");
    QTest::newRow("by value, same thread") << false << false;
    QTest::newRow("by reference, same thread") << true << false;
    QTest::newRow("by value, from a worker") << false << true;
    QTest::newRow("by reference, from a worker") << true << true;
}

void tst_NearFileInfo::queuedSignalCarriesEveryField()
{
    QFETCH(bool, byReference);
    QFETCH(bool, fromWorker);
    m_received.clear();
    Nearfield::FileInfoCarrier carrier;
    // Connected by signature text, so the name the signal spells must be registered.
    QVERIFY(connect(&carrier, byReference ? SIGNAL(fileChangedByRef(NearFileInfo)) : SIGNAL(fileChanged(NearFileInfo)),
                    this, SLOT(onFileChanged(NearFileInfo)), Qt::QueuedConnection));

    NearFileInfo sent = fullRecord();
    auto emitIt = [&] {
        if (byReference)
            Q_EMIT carrier.fileChangedByRef(sent);
        else
            Q_EMIT carrier.fileChanged(sent);
    };
    if (fromWorker)
        std::thread(emitIt).join();
    else
        emitIt();
    // the queued copy was taken at emission: later changes do not travel
    sent.ownerId = QStringLiteral("changed");
    sent.associateDatas.clear();

    QTRY_COMPARE(m_received.size(), 1);
    compareFileRecords(m_received.front(), fullRecord());
}

QTEST_GUILESS_MAIN(tst_NearFileInfo)
#include "tst_nearfileinfo.moc"
