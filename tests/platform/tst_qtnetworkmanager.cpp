#include "platform/plexor/INetworkManager.h"

#include "HttpTestServer.h"

#include <QNetworkReply>
#include <QtTest>

using plexor::INetworkManager;
using plexor::INetworkReply;

namespace {

struct Finished
{
    qint64 id = 0;
    int status = 0;
    int error = 0;
    int networkError = 0;
    QByteArray body;
};

INetworkManager *makeManager()
{
    INetworkManager *manager = nullptr;
    if (!plexor::createNetworkManager(QString(), QString(), QString(), QString(), &manager))
        return nullptr;
    return manager;
}

} // namespace

class tst_QtNetworkManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void getReportsStatusAndBody_data();
    void getReportsStatusAndBody();
    void onlyGetIsSent();
    void nullRequestIsRefused();
    void receiverGoneHearsNothing();
    void releaseFromInsideCallback();

private:
    HttpTestServer m_server;
};

void tst_QtNetworkManager::initTestCase()
{
    QVERIFY(m_server.listen());
}

void tst_QtNetworkManager::getReportsStatusAndBody_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("networkError");
    QTest::newRow("200") << 200 << 0 << int(QNetworkReply::NoError);
    QTest::newRow("500") << 500 << 2 << int(QNetworkReply::InternalServerError);
    QTest::newRow("403") << 403 << 2 << int(QNetworkReply::ContentAccessDenied);
}

void tst_QtNetworkManager::getReportsStatusAndBody()
{
    QFETCH(int, status);
    m_server.setResponder([status](const HttpTestServer::Request &) {
        return HttpTestServer::Response{status, "Reason", "{\"answer\":42}"};
    });
    INetworkManager *manager = makeManager();
    QVERIFY(manager);
    QObject receiver;
    QList<Finished> finished;
    manager->registerReceiver(&receiver, [&finished](INetworkReply *reply) {
        finished.append({reply->requestId(), reply->httpStatus(), reply->errorCode(), reply->networkError(), reply->body()});
    });
    auto request = manager->createRequest(QUrl(m_server.baseUrl() + "/path"), plexor::OperationGet, QString());
    request->setHeaders({{"X-Text", QStringLiteral("välue")}, {"X-Bytes", QByteArray("raw")}});
    request->setQueryParams({{"k", "v w"}});
    const qint64 id = manager->sendRequest(request);
    QVERIFY(id > 0);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().id, id);
    QCOMPARE(finished.first().status, status);
    QTEST(finished.first().error, "error");
    QTEST(finished.first().networkError, "networkError");
    QCOMPARE(finished.first().body, QByteArray("{\"answer\":42}"));

    const HttpTestServer::Request &seen = m_server.requests.last();
    QCOMPARE(seen.header("X-Text"), QStringLiteral("välue").toUtf8());
    QCOMPARE(seen.header("X-Bytes"), QByteArray("raw"));
    QCOMPARE(seen.rawQuery(), QByteArray("k=v%20w"));
    manager->release();
}

void tst_QtNetworkManager::onlyGetIsSent()
{
    INetworkManager *manager = makeManager();
    QObject receiver;
    int error = 0;
    manager->registerReceiver(&receiver, [&error](INetworkReply *reply) { error = reply->errorCode(); });
    const int before = m_server.requests.size();
    const qint64 id = manager->sendRequest(manager->createRequest(QUrl(m_server.baseUrl()), 4, QStringLiteral("{}")));
    QVERIFY(id > 0);
    QTRY_VERIFY(error != 0);
    QCOMPARE(m_server.requests.size(), before);
    manager->release();
}

void tst_QtNetworkManager::nullRequestIsRefused()
{
    INetworkManager *manager = makeManager();
    QCOMPARE(manager->sendRequest(nullptr), -1);
    manager->release();
}

void tst_QtNetworkManager::receiverGoneHearsNothing()
{
    INetworkManager *manager = makeManager();
    bool heard = false;
    auto receiver = std::make_unique<QObject>();
    manager->registerReceiver(receiver.get(), [&heard](INetworkReply *) { heard = true; });
    QSignalSpy received(&m_server, &HttpTestServer::requestReceived);
    manager->sendRequest(manager->createRequest(QUrl(m_server.baseUrl()), plexor::OperationGet, QString()));
    receiver.reset();
    QVERIFY(received.wait());
    QTest::qWait(50);
    QVERIFY(!heard);
    manager->release();
}

void tst_QtNetworkManager::releaseFromInsideCallback()
{
    // Regression: the access manager was deleted inside its own reply's finished signal.
    INetworkManager *manager = makeManager();
    QObject receiver;
    int calls = 0;
    manager->registerReceiver(&receiver, [&calls, manager](INetworkReply *) {
        ++calls;
        manager->release();
    });
    manager->sendRequest(manager->createRequest(QUrl(m_server.baseUrl()), plexor::OperationGet, QString()));
    QTRY_COMPARE(calls, 1);
    QTest::qWait(20);
    QCOMPARE(calls, 1);
}

QTEST_GUILESS_MAIN(tst_QtNetworkManager)
#include "tst_qtnetworkmanager.moc"
