#include "nearfield/core/NearfieldLog_p.h"

#include <QtTest>

class tst_NearfieldLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void qualifiedFunctionName_data();
    void qualifiedFunctionName();
    void lineBuiltOnlyWhenCategoryOn_data();
    void lineBuiltOnlyWhenCategoryOn();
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

void tst_NearfieldLog::lineBuiltOnlyWhenCategoryOn_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<int>("nearfieldBuilt");
    QTest::addColumn<int>("discoverBuilt");
    QTest::newRow("both on") << QString() << 1 << 1;
    QTest::newRow("near-field off") << QStringLiteral("meridel_nearfield.info=false") << 0 << 1;
    QTest::newRow("discovery off") << QStringLiteral("meridel_discover.info=false") << 1 << 0;
}

void tst_NearfieldLog::lineBuiltOnlyWhenCategoryOn()
{
    // A line whose category was filtered out used to be formatted all the same.
    QFETCH(QString, rules);
    QFETCH(int, nearfieldBuilt);
    QFETCH(int, discoverBuilt);
    QLoggingCategory::setFilterRules(rules);
    int nearfield = 0;
    int discover = 0;
    NF_LOG(QString::number(++nearfield));
    DISCOVER_LOG(QString::number(++discover));
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(nearfield, nearfieldBuilt);
    QCOMPARE(discover, discoverBuilt);
}

QTEST_GUILESS_MAIN(tst_NearfieldLog)
#include "tst_nearfieldlog.moc"
