#include "nearfield/core/NearfieldLog_p.h"

#include <QtTest>

class tst_NearfieldLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void qualifiedFunctionName_data();
    void qualifiedFunctionName();
};

void tst_NearfieldLog::qualifiedFunctionName_data()
{
    QTest::addColumn<QByteArray>("pretty");
    QTest::addColumn<QString>("expected");
    QTest::newRow("method") << QByteArray("void Nearfield::NearfieldManagerImpl::init(const QMap<QString, QVariant>&)")
                            << QStringLiteral("Nearfield::NearfieldManagerImpl::init");
    QTest::newRow("const method") << QByteArray("qint64 Nearfield::NearFieldManager::getVersion() const")
                                  << QStringLiteral("Nearfield::NearFieldManager::getVersion");
    QTest::newRow("template return") << QByteArray("std::shared_ptr<T> Nearfield::NearObjectManager::getFree() [with T = X]")
                                     << QStringLiteral("Nearfield::NearObjectManager::getFree");
    QTest::newRow("pointer return") << QByteArray("Nearfield::X* Nearfield::Y::instance()")
                                    << QStringLiteral("Nearfield::Y::instance");
    QTest::newRow("lambda") << QByteArray("Nearfield::A::run()::<lambda()>")
                            << QStringLiteral("Nearfield::A::run");
    QTest::newRow("constructor") << QByteArray("Nearfield::A::A()") << QStringLiteral("Nearfield::A::A");
}

void tst_NearfieldLog::qualifiedFunctionName()
{
    QFETCH(QByteArray, pretty);
    QFETCH(QString, expected);
    QCOMPARE(Nearfield::qualifiedFunctionName(pretty.constData()), expected);
}

QTEST_GUILESS_MAIN(tst_NearfieldLog)
#include "tst_nearfieldlog.moc"
