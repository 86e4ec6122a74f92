#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/IReceiveFileHandlerDeletgate.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldHandlerManagerImpl_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

#include <QtTest>

using namespace Nearfield;

namespace {

class NamedDelegate : public IMeridelHandlerDelegate
{
public:
    explicit NamedDelegate(QString name) : m_name(std::move(name)) {}
    QString getName() const override { return m_name; }

private:
    QString m_name;
};

class AuthDelegate : public IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &callback) override { callback(true, {{Keys::Token, QStringLiteral("t")}}); }
    void requestSecret(const QString &, const Callback &callback) override { callback(false, {}); }
    bool canUseTokenCache() override { return true; }
};

class SaveDelegate : public IReceiveFileHandlerDeletgate
{
public:
    QString savePath(const QString &eventData) override { return QStringLiteral("/tmp/") + eventData; }
};

} // namespace

class tst_HandlerManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void interfaceNames();
    void addHandler_data();
    void addHandler();
    void getHandlerRefusals();
    void typedLookup_data();
    void typedLookup();
    void delegateOutlivesRegistry();
};

void tst_HandlerManager::interfaceNames()
{
    QCOMPARE(AuthDelegate().getName(), QStringLiteral("AuthHandler"));
    QCOMPARE(SaveDelegate().getName(), QStringLiteral("ReceiveFileHandler"));
}

void tst_HandlerManager::addHandler_data()
{
    QTest::addColumn<QStringList>("names");     // empty text stands for an empty pointer
    QTest::addColumn<QList<bool>>("accepted");
    QTest::addColumn<QString>("lookup");
    QTest::addColumn<int>("expectedIndex");     // which delegate getHandler yields, -1 none

    QTest::newRow("empty pointer") << QStringList{QString()} << QList<bool>{false} << QString() << -1;
    QTest::newRow("one") << QStringList{"A"} << QList<bool>{true} << "A" << 0;
    QTest::newRow("duplicate keeps the first") << QStringList{"A", "A"} << QList<bool>{true, false} << "A" << 0;
    QTest::newRow("case differs: second name") << QStringList{"A", "a"} << QList<bool>{true, true} << "a" << 1;
    QTest::newRow("case differs: first name") << QStringList{"A", "a"} << QList<bool>{true, true} << "A" << 0;
    QTest::newRow("unknown name") << QStringList{"A"} << QList<bool>{true} << "B" << -1;
}

void tst_HandlerManager::addHandler()
{
    QFETCH(QStringList, names);
    QFETCH(QList<bool>, accepted);
    QFETCH(QString, lookup);
    QFETCH(int, expectedIndex);

    NearfieldHandlerManager registry;
    std::vector<std::shared_ptr<IMeridelHandlerDelegate>> delegates;
    for (int i = 0; i < names.size(); ++i) {
        std::shared_ptr<IMeridelHandlerDelegate> delegate;
        if (!names.at(i).isNull())
            delegate = std::make_shared<NamedDelegate>(names.at(i));
        delegates.push_back(delegate);
        QCOMPARE(registry.addHandler(delegate), accepted.at(i));
    }

    void *sentinel = &delegates;
    void *out = sentinel;
    QCOMPARE(registry.getHandler(lookup, &out), expectedIndex >= 0);
    if (expectedIndex >= 0)
        QCOMPARE(out, static_cast<void *>(delegates.at(size_t(expectedIndex)).get()));
    else
        QCOMPARE(out, sentinel); // a refusal leaves the output untouched
}

void tst_HandlerManager::getHandlerRefusals()
{
    NearfieldHandlerManager registry;
    QVERIFY(registry.addHandler(std::make_shared<AuthDelegate>()));
    QVERIFY(!registry.getHandler(Keys::AuthHandler, nullptr));

    // The plain pointer is the delegate's interface, usable without a cast helper.
    void *out = nullptr;
    QVERIFY(registry.getHandler(Keys::AuthHandler, &out));
    QVERIFY(static_cast<IAuthHandlerDelegate *>(out)->canUseTokenCache());
}

void tst_HandlerManager::typedLookup_data()
{
    QTest::addColumn<QString>("registered"); // "auth", "save", "plain:<name>"
    QTest::addColumn<bool>("authFound");
    QTest::addColumn<bool>("saveFound");

    QTest::newRow("auth delegate") << "auth" << true << false;
    QTest::newRow("receive-file delegate") << "save" << false << true;
    // Guards a delegate of the wrong interface filed under a well-known name being used as that interface.
    QTest::newRow("plain delegate named AuthHandler") << "plain:AuthHandler" << false << false;
    QTest::newRow("plain delegate named ReceiveFileHandler") << "plain:ReceiveFileHandler" << false << false;
    QTest::newRow("nothing registered") << QString() << false << false;
}

void tst_HandlerManager::typedLookup()
{
    QFETCH(QString, registered);
    QFETCH(bool, authFound);
    QFETCH(bool, saveFound);

    NearfieldHandlerManager registry;
    if (registered == QLatin1String("auth"))
        QVERIFY(registry.addHandler(std::make_shared<AuthDelegate>()));
    else if (registered == QLatin1String("save"))
        QVERIFY(registry.addHandler(std::make_shared<SaveDelegate>()));
    else if (registered.startsWith(QLatin1String("plain:")))
        QVERIFY(registry.addHandler(std::make_shared<NamedDelegate>(registered.mid(6))));

    const auto auth = findHandler<IAuthHandlerDelegate>(&registry, Keys::AuthHandler);
    const auto save = findHandler<IReceiveFileHandlerDeletgate>(&registry, Keys::ReceiveFileHandler);
    QCOMPARE(bool(auth), authFound);
    QCOMPARE(bool(save), saveFound);
    if (save)
        QCOMPARE(save->savePath(QStringLiteral("x")), QStringLiteral("/tmp/x"));
    QVERIFY(!findHandler<IAuthHandlerDelegate>(nullptr, Keys::AuthHandler));
}

void tst_HandlerManager::delegateOutlivesRegistry()
{
    std::weak_ptr<IMeridelHandlerDelegate> watch;
    std::shared_ptr<IAuthHandlerDelegate> kept;
    {
        NearfieldHandlerManager registry;
        auto delegate = std::make_shared<AuthDelegate>();
        watch = delegate;
        QVERIFY(registry.addHandler(delegate));
        delegate.reset();
        QVERIFY(!watch.expired()); // the registry alone keeps it alive
        kept = findHandler<IAuthHandlerDelegate>(&registry, Keys::AuthHandler);
    }
    QVERIFY(!watch.expired());
    bool called = false;
    kept->requestToken([&called](bool ok, const QMap<QString, QVariant> &answer) {
        called = ok && answer.value(Keys::Token).toString() == QLatin1String("t");
    });
    QVERIFY(called);
    kept.reset();
    QVERIFY(watch.expired());
}

QTEST_GUILESS_MAIN(tst_HandlerManager)
#include "tst_handlermanager.moc"
