#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/SocketServerService.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <set>

using namespace Nearfield;

namespace {

// Whether a plain socket can connect to the port on loopback now.
bool acceptsConnections(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(2000);
}

} // namespace

class tst_SocketServerService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();

    void startServerTwice();
    void startServerOnGivenPort();
    void busyPortTriedAgain();
    void announcesEveryConnection();
    void acceptedSocketReady();
    void stopServer();
    void stopAll();
    void destroyedServiceFreesPorts();
};

void tst_SocketServerService::cleanup()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_SocketServerService::startServerTwice()
{
    SocketServerService service;
    const quint16 port = service.startServer(0);
    QVERIFY(port != 0);
    QCOMPARE(service.startServer(0), port);
    // Filed under 0, the port asked for, not under the system's choice.
    QVERIFY(service.isServerRunning(0));
    QVERIFY(!service.isServerRunning(port));
    QVERIFY(acceptsConnections(port));
}

void tst_SocketServerService::startServerOnGivenPort()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        port = probe.serverPort();
    }
    SocketServerService service;
    QCOMPARE(service.startServer(port), port);
    QVERIFY(service.isServerRunning(port));
    QVERIFY(acceptsConnections(port));
}

void tst_SocketServerService::busyPortTriedAgain()
{
    QTcpServer blocker;
    QVERIFY(blocker.listen(QHostAddress::Any, 0));
    const quint16 port = blocker.serverPort();

    SocketServerService service;
    QCOMPARE(service.startServer(port), quint16(0));
    QVERIFY(!service.isServerRunning(port));

    blocker.close();
    QCOMPARE(service.startServer(port), port);
    QVERIFY(service.isServerRunning(port));
}

// More connections than Qt's own pending-connection limit (30): each one is still announced.
void tst_SocketServerService::announcesEveryConnection()
{
    SocketServerService service;
    std::vector<std::shared_ptr<ClientSocket>> accepted;
    connect(&service, &SocketServerService::newClientConnect, this,
            [&accepted](std::shared_ptr<ClientSocket> client) { accepted.push_back(client); });
    const quint16 port = service.startServer(0);
    QVERIFY(port != 0);

    constexpr int kClients = 40;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::set<quint16> clientPorts;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY2(clients.back()->waitForConnected(5000), qPrintable(clients.back()->errorString()));
        clientPorts.insert(clients.back()->localPort());
    }
    QTRY_COMPARE(int(accepted.size()), kClients);

    std::set<quint16> peerPorts;
    for (const auto &client : accepted) {
        QVERIFY(client->isConnected());
        QCOMPARE(client->peerAddress(), QStringLiteral("127.0.0.1"));
        peerPorts.insert(client->peerPort());
    }
    QVERIFY(peerPorts == clientPorts);
}

void tst_SocketServerService::acceptedSocketReady()
{
    SocketServerService service;
    std::shared_ptr<ClientSocket> accepted;
    connect(&service, &SocketServerService::newClientConnect, this,
            [&accepted](std::shared_ptr<ClientSocket> client) { accepted = client; });
    const quint16 port = service.startServer(0);

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(5000));
    QTRY_VERIFY(accepted);

    QVector<int> states;
    connect(accepted.get(), &ClientSocket::sigConnectStateChange, this,
            [&states](ConnectSocketState state) { states.append(state); });
    accepted->connectToHost();
    QCOMPARE(states, QVector<int>{SocketConnected});

    QCOMPARE(accepted->write("to peer"), qint64(7));
    QTRY_COMPARE(peer.bytesAvailable(), qint64(7));
    QCOMPARE(peer.readAll(), QByteArray("to peer"));

    peer.write("to host");
    QTRY_COMPARE(accepted->bytesAvailable(), qint64(7));
    QByteArray received(7, '\0');
    QCOMPARE(accepted->readAll(received), qint64(7));
    QCOMPARE(received, QByteArray("to host"));
}

void tst_SocketServerService::stopServer()
{
    SocketServerService service;
    const quint16 first = service.startServer(0);
    QVERIFY(first != 0);
    quint16 second = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        second = probe.serverPort();
    }
    QCOMPARE(service.startServer(second), second);

    service.stopServer(0);
    QVERIFY(!service.isServerRunning(0));
    QVERIFY(service.isServerRunning(second));
    QVERIFY(!acceptsConnections(first));
    QVERIFY(acceptsConnections(second));

    service.stopServer(4321);
    QVERIFY(service.isServerRunning(second));

    // A stopped port can be started afresh.
    QCOMPARE(service.startServer(first), first);
    QVERIFY(acceptsConnections(first));
}

void tst_SocketServerService::stopAll()
{
    SocketServerService service;
    const quint16 first = service.startServer(0);
    quint16 second = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        second = probe.serverPort();
    }
    QCOMPARE(service.startServer(second), second);

    service.stopAll();
    QVERIFY(!service.isServerRunning(0));
    QVERIFY(!service.isServerRunning(second));
    QVERIFY(!acceptsConnections(first));
    QVERIFY(!acceptsConnections(second));

    QCOMPARE(service.startServer(second), second);
    QVERIFY(service.isServerRunning(second));
}

void tst_SocketServerService::destroyedServiceFreesPorts()
{
    quint16 port = 0;
    {
        SocketServerService service;
        port = service.startServer(0);
        QVERIFY(port != 0);
    }
    QVERIFY(!acceptsConnections(port));
}

QTEST_GUILESS_MAIN(tst_SocketServerService)
#include "tst_socketserverservice.moc"
