#include "platform/plexor/INetworkManager.h"
#include "platform/vyn/Dirs.h"
#include "platform/vyn/PluginModule.h"
#include "platform/zentrix/KLibrary.h"

#include <QtTest>

class tst_Vyn : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void documentsIsTheDocumentsLocation();
    void plexorModuleResolvesItsFactory();
    void unknownModulesAndExports();
};

void tst_Vyn::documentsIsTheDocumentsLocation()
{
    QCOMPARE(vyn::dirs::documents(false), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

void tst_Vyn::plexorModuleResolvesItsFactory()
{
    QVERIFY(zentrix::KLibrary::load(QStringLiteral("plexor")));
    const std::shared_ptr<vyn::PluginModule> module = vyn::loadPluginModule(QStringLiteral("plexor"), QString());
    QVERIFY(module);
    const auto create =
        reinterpret_cast<plexor::CreateNetworkManagerFunction>(module->resolve("createNetworkManager"));
    QVERIFY(create);
    plexor::INetworkManager *manager = reinterpret_cast<plexor::INetworkManager *>(0x1);
    const bool made = create(QString(), QString(), QString(), QString(), &manager);
    // made or not, the answer and the out pointer agree
    QCOMPARE(made, manager != nullptr);
    if (manager)
        manager->release();
}

void tst_Vyn::unknownModulesAndExports()
{
    QVERIFY(!vyn::loadPluginModule(QStringLiteral("other"), QString()));
    QVERIFY(!vyn::loadPluginModule(QStringLiteral("plexor"), QStringLiteral("sub")));
    QVERIFY(!zentrix::KLibrary::load(QStringLiteral("libplexor.so")));
    const auto module = vyn::loadPluginModule(QStringLiteral("plexor"), QString());
    QVERIFY(!module->resolve("releaseNetworkManager"));
    QVERIFY(!module->resolve(nullptr));
}

QTEST_GUILESS_MAIN(tst_Vyn)
#include "tst_vyn.moc"
