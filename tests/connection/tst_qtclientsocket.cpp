/*
 * Runs QtClientSocket against real loopback connections and checks its return values and the
 * signals it passes to its owner. makePair starts a listener, connects an outgoing socket and
 * keeps both ends in members, and cleanup tears them down after each test; a SocketLog attached to
 * an end records its signals from then on. Conversions of states, errors and addresses are tested
 * as plain tables. Where an event is hard to cause, the socket's slots are called by hand, and the
 * tests for adopted descriptors use the system's socket calls.
 */
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/QtClientSocket.h"
#include "nearfield/connection/ServerSocket.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Nearfield;

namespace {

// What a socket told its owner, in order.
struct SocketLog
{
    // States and errors are kept as int, so whole sequences can be compared with a QVector and
    // repeated or extra signals show up.
    QVector<int> states;
    QVector<int> errors;
    int connected = 0;
    int disconnected = 0;
    int readyReads = 0;
    // A sum over the signals, as one write may be reported in several parts.
    qint64 written = 0;

    // Records nothing from before the call, so it has to come ahead of the event a test looks for.
    // The connections point at this very object, and they end when the socket or the context is
    // destroyed.
    void attach(ClientSocket *socket, QObject *context)
    {
        QObject::connect(socket, &ClientSocket::sigConnectStateChange, context,
                         [this](ConnectSocketState state) { states.append(state); });
        QObject::connect(socket, &ClientSocket::sigSocketError, context,
                         [this](ConnectSocketError error) { errors.append(error); });
        QObject::connect(socket, &ClientSocket::sigConnected, context, [this] { ++connected; });
        QObject::connect(socket, &ClientSocket::sigDisConnected, context, [this] { ++disconnected; });
        QObject::connect(socket, &ClientSocket::readyRead, context, [this] { ++readyReads; });
        QObject::connect(socket, &ClientSocket::byteWritten, context, [this](qint64 bytes) { written += bytes; });
    }
};

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The second term keeps the sequence from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // (1792 + 1) & 0xff = 1. A lost, doubled or swapped stretch therefore shows in a comparison.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// Reads until size bytes have come or ten seconds have passed; what came.
QByteArray readUpTo(ClientSocket &socket, int size)
{
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (received.size() < size && timer.elapsed() < 10000) {
        // Sized by what is there, at most 64 KiB, and not by what is still missing. The result can
        // thus be longer than size, and callers that compare the length notice surplus bytes.
        QByteArray chunk(int(qMin<qint64>(socket.bytesAvailable(), 65536)), Qt::Uninitialized);
        if (chunk.isEmpty()) {
            // The socket takes in new data while events are processed, so the loop has to run them
            // before looking again.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            continue;
        }
        const qint64 got = socket.read(chunk, chunk.size());
        // Ends with what has come so far; the short result then fails the caller's comparison.
        if (got <= 0)
            break;
        received.append(chunk.constData(), int(got));
    }
    return received;
}

} // namespace

// The members are set by makePair and stay null in tests that do without a pair.
class tst_QtClientSocket : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void convertStateCode_data();
    void convertStateCode();
    void convertErrorCode_data();
    void convertErrorCode();
    void addressText_data();
    void addressText();

    void outgoingConnection();
    void acceptedConnection();
    void acceptedOnDescriptorZero();
    void unusableDescriptor();
    void dataBothWays();
    void readBufferBounded();
    void flushWritesWithoutTheLoop();
    void connectionRefused();
    void errorRelay_data();
    void errorRelay();
    void stateRelayWaitsForPeer();
    void peerCloses();
    void withoutSocket();

private:
    // Connects an outgoing socket to a listener on loopback and waits for both ends.
    bool makePair(SocketLog *outgoingLog = nullptr);

    // The context object of the connections made in makePair and by most logs; destroying it cuts
    // them.
    std::unique_ptr<QObject> m_context;
    std::shared_ptr<ServerSocket> m_server;
    std::shared_ptr<ClientSocket> m_outgoing;
    // Set by the listener's signal, not by a call, so it stays null until events have been
    // processed.
    std::shared_ptr<ClientSocket> m_accepted;
};

void tst_QtClientSocket::init()
{
    m_context = std::make_unique<QObject>();
}

void tst_QtClientSocket::cleanup()
{
    // Both ends go before the listener, and the context last. Qt Test calls this after a failed
    // test too, so a half-made pair is cleared as well.
    m_accepted.reset();
    m_outgoing.reset();
    m_server.reset();
    m_context.reset();
    // Objects given to deleteLater would otherwise wait for an event loop to delete them. This
    // does it now, so nothing is carried into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool tst_QtClientSocket::makePair(SocketLog *outgoingLog)
{
    // Returns false if a step fails or five seconds pass. Port 0 lets the system choose a free
    // one, which serverPort then names for the outgoing side.
    m_server = createServerSocket();
    if (!m_server->create() || !m_server->listen(QString(), 0))
        return false;
    QObject::connect(m_server.get(), &ServerSocket::sigNewClientConnect, m_context.get(),
                     [this](std::shared_ptr<ClientSocket> client) { m_accepted = client; });
    m_outgoing = createClientSocket(ClientSocket::kTcp);
    // Attached before init, so the log holds the whole course of the connection.
    if (outgoingLog)
        outgoingLog->attach(m_outgoing.get(), m_context.get());
    if (!m_outgoing->init(QStringLiteral("127.0.0.1"), m_server->serverPort()))
        return false;
    m_outgoing->connectToHost();
    QElapsedTimer timer;
    timer.start();
    // The two ends become ready in no fixed order, so the loop waits for both.
    while ((!m_accepted || !m_outgoing->isConnected()) && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return m_accepted && m_outgoing->isConnected();
}

void tst_QtClientSocket::convertStateCode_data()
{
    QTest::addColumn<int>("socketState");
    QTest::addColumn<int>("expected");
    QTest::newRow("unconnected") << int(QAbstractSocket::UnconnectedState) << 0;
    QTest::newRow("host lookup") << int(QAbstractSocket::HostLookupState) << 1;
    QTest::newRow("connecting") << int(QAbstractSocket::ConnectingState) << 2;
    QTest::newRow("connected") << int(QAbstractSocket::ConnectedState) << 3;
    // Up to ConnectedState the numbers agree with Qt's; from here they part. Qt's 4, 5 and 6 for
    // bound, listening and closing become 6, 7 and 8.
    QTest::newRow("bound") << int(QAbstractSocket::BoundState) << 6;
    QTest::newRow("listening") << int(QAbstractSocket::ListeningState) << 7;
    QTest::newRow("closing") << int(QAbstractSocket::ClosingState) << 8;
    // The input is Qt's number, one past ClosingState (6), and falls back to 0. That 7 also occurs
    // as a result, for listening, plays no part.
    QTest::newRow("beyond the table") << 7 << 0;
    QTest::newRow("negative") << -1 << 0;
}

void tst_QtClientSocket::convertStateCode()
{
    QFETCH(int, socketState);
    QFETCH(int, expected);
    QCOMPARE(int(QtClientSocket::convertStateCode(socketState)), expected);
}

void tst_QtClientSocket::convertErrorCode_data()
{
    QTest::addColumn<int>("socketError");
    QTest::addColumn<int>("expected");
    // Qt counts its errors from 0, with a refused connection first. The table shifts them by one,
    // 0 to 1 up to 22 to 23, so that a real error can't be mistaken for 0.
    QTest::newRow("refused is never 0") << int(QAbstractSocket::ConnectionRefusedError) << 1;
    QTest::newRow("remote closed") << int(QAbstractSocket::RemoteHostClosedError) << 2;
    QTest::newRow("host not found") << int(QAbstractSocket::HostNotFoundError) << 3;
    QTest::newRow("socket time-out") << int(QAbstractSocket::SocketTimeoutError) << 6;
    QTest::newRow("address in use") << int(QAbstractSocket::AddressInUseError) << 9;
    QTest::newRow("temporary, the last") << int(QAbstractSocket::TemporaryError) << 23;
    // Not shifted: -1 stays -1. Numbers outside the table on either side give 0.
    QTest::newRow("unknown") << int(QAbstractSocket::UnknownSocketError) << -1;
    QTest::newRow("beyond the table") << 23 << 0;
    QTest::newRow("below the table") << -2 << 0;
}

void tst_QtClientSocket::convertErrorCode()
{
    QFETCH(int, socketError);
    QFETCH(int, expected);
    QCOMPARE(int(QtClientSocket::convertErrorCode(socketError)), expected);
}

void tst_QtClientSocket::addressText_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    // An IPv4 address wrapped in IPv6 loses the "::ffff:" prefix and reads as plain IPv4.
    QTest::newRow("mapped loopback") << QStringLiteral("::ffff:127.0.0.1") << QStringLiteral("127.0.0.1");
    QTest::newRow("mapped LAN") << QStringLiteral("::ffff:192.168.31.7") << QStringLiteral("192.168.31.7");
    QTest::newRow("IPv4") << QStringLiteral("10.0.0.1") << QStringLiteral("10.0.0.1");
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << QStringLiteral("::1");
    QTest::newRow("IPv4-compatible, not mapped") << QStringLiteral("::a00:1") << QStringLiteral("::10.0.0.1");
    QTest::newRow("link local") << QStringLiteral("fe80::1") << QStringLiteral("fe80::1");
}

void tst_QtClientSocket::addressText()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QCOMPARE(QtClientSocket::addressText(QHostAddress(address)), expected);
}

void tst_QtClientSocket::outgoingConnection()
{
    SocketLog log;
    QVERIFY(makePair(&log));
    QCOMPARE(log.connected, 1);
    QVERIFY(log.errors.isEmpty());
    QVERIFY(!log.states.isEmpty());
    // The last state is compared, not the full list, so other states before it are allowed.
    QCOMPARE(log.states.last(), int(SocketConnected));
    // Host lookup and connecting come before the socket knows its peer: not relayed.
    QVERIFY(!log.states.contains(SocketConnecting));
    QCOMPARE(m_outgoing->peerAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(m_outgoing->peerPort(), m_server->serverPort());
    QVERIFY(m_outgoing->localPort() != 0);
}

void tst_QtClientSocket::acceptedConnection()
{
    QVERIFY(makePair());
    auto *accepted = qobject_cast<QtClientSocket *>(m_accepted.get());
    QVERIFY(accepted);
    QVERIFY(accepted->isAccepted());
    QVERIFY(accepted->isConnected());
    // The listener takes IPv4 and IPv6; the peer is still named the way hosts name it.
    QCOMPARE(accepted->peerAddress(), QStringLiteral("127.0.0.1"));
    // The ports mirror each other: the peer port of one end is the local port of the other.
    QCOMPARE(accepted->peerPort(), m_outgoing->localPort());
    QCOMPARE(accepted->localPort(), m_server->serverPort());

    // Attached after the pair is up, so it starts empty although the socket is already connected.
    SocketLog log;
    log.attach(accepted, m_context.get());
    // On an accepted socket this dials nothing. It announces the connection that already exists,
    // within the call itself, and the pass of the event loop below shows that no second
    // announcement was queued.
    accepted->connectToHost();
    QCOMPARE(log.states, QVector<int>{SocketConnected});
    QCoreApplication::processEvents();
    QCOMPARE(log.states, QVector<int>{SocketConnected});
    QVERIFY(log.errors.isEmpty());
}

// A descriptor of 0 is as valid as any other: it must be adopted, not taken for an outgoing socket.
void tst_QtClientSocket::acceptedOnDescriptorZero()
{
    // Built from system calls, because the test has to decide the descriptor number itself.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    // The bind asked for port 0; this reads back the port the system chose.
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, ntohs(address.sin_port));
    // Succeeds before accept is called: the system completes the handshake and keeps the
    // connection in the listener's backlog.
    QVERIFY2(peer.waitForConnected(5000), qPrintable(peer.errorString()));
    const int acceptedFd = ::accept(listener, nullptr, nullptr);
    QVERIFY(acceptedFd >= 0);
    ::close(listener);

    // Descriptor 0 is the process's standard input. A copy is kept to put back at the end.
    const int savedStdin = ::dup(0);
    QVERIFY(savedStdin >= 0);
    // Afterwards the first descriptor is closed, which leaves 0 as the sole one for this
    // connection.
    QCOMPARE(::dup2(acceptedFd, 0), 0);
    ::close(acceptedFd);

    // The checks on the socket are gathered in a flag and verified after stdin is back, since a
    // failing QVERIFY returns from the test at once.
    bool ok = false;
    {
        // The inner block makes the destructor run before stdin is put back. A later one would
        // close the restored descriptor instead.
        QtClientSocket socket(QtClientSocket::Accepted{0});
        SocketLog log;
        log.attach(&socket, m_context.get());
        ok = socket.init(QString(), 0) && socket.peerPort() == peer.localPort()
            && socket.peerAddress() == QStringLiteral("127.0.0.1");
        socket.connectToHost();
        ok = ok && log.states == QVector<int>{SocketConnected} && socket.write("zero") == 4;
        // The second condition ends the wait at once if an earlier check has failed and nothing
        // was sent.
        QTRY_VERIFY(peer.bytesAvailable() == 4 || !ok);
    }
    // The socket closed descriptor 0 as it went; put stdin back.
    QCOMPARE(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);
    QVERIFY(ok);
    // The four bytes had already arrived at the peer, so they can be read after the other end is
    // closed.
    QCOMPARE(peer.readAll(), QByteArray("zero"));
}

void tst_QtClientSocket::unusableDescriptor()
{
    // A descriptor number that is closed again at once: nothing is open under it.
    const int closedFd = ::dup(1);
    QVERIFY(closedFd >= 0);
    ::close(closedFd);
    // No descriptor may be opened between the close and init: the system gives out the lowest free
    // number and could make this one valid again.
    QtClientSocket socket(QtClientSocket::Accepted{closedFd});
    QVERIFY(!socket.init(QString(), 0));
    QVERIFY(!socket.isConnected());
}

void tst_QtClientSocket::dataBothWays()
{
    SocketLog outgoingLog;
    QVERIFY(makePair(&outgoingLog));
    SocketLog acceptedLog;
    acceptedLog.attach(m_accepted.get(), m_context.get());

    QCOMPARE(m_outgoing->write(QByteArray()), qint64(0));
    // The return value is the number of bytes accepted, 11 for this text.
    QCOMPARE(m_outgoing->write("hello, peer"), qint64(11));
    m_outgoing->flush();
    QTRY_COMPARE(m_accepted->bytesAvailable(), qint64(11));
    QVERIFY(acceptedLog.readyReads > 0);
    QTRY_COMPARE(outgoingLog.written, qint64(11));

    // read takes at most min(array size, count), readAll at most the array size.
    QByteArray head(10, '\0');
    // min(10, 5) = 5 bytes are taken. The other 6 stay for readAll, whose array of 100 has more
    // than enough room.
    QCOMPARE(m_accepted->read(head, 5), qint64(5));
    QCOMPARE(head.left(5), QByteArray("hello"));
    QByteArray rest(100, '\0');
    QCOMPARE(m_accepted->readAll(rest), qint64(6));
    QCOMPARE(rest.left(6), QByteArray(", peer"));
    QByteArray none;
    QCOMPARE(m_accepted->readAll(none), qint64(0));

    // The other direction, with a whole file block, which may arrive in several pieces; readUpTo
    // puts them together.
    const QByteArray block = pattern(Sizes::FileBlockBytes);
    QCOMPARE(m_accepted->write(block), qint64(block.size()));
    m_accepted->flush();
    const QByteArray received = readUpTo(*m_outgoing, block.size());
    QCOMPARE(received.size(), block.size());
    QVERIFY(received == block);
}

// Without a bound Qt reads everything a fast peer sends into memory while the reader waits.
void tst_QtClientSocket::readBufferBounded()
{
    QVERIFY(makePair());
    const QByteArray data = pattern(4 * 1024 * 1024);
    QCOMPARE(m_accepted->write(data), qint64(data.size()));

    // Waits until the buffer is full, then another 200 ms in which an unbounded buffer would go on
    // growing. The exact comparison afterwards would catch that.
    QTRY_VERIFY_WITH_TIMEOUT(m_outgoing->bytesAvailable() >= QtClientSocket::kReadBufferBytes, 10000);
    QTest::qWait(200);
    QCOMPARE(m_outgoing->bytesAvailable(), QtClientSocket::kReadBufferBytes);

    // Nothing is lost: what Qt left in the system comes once the reader makes room.
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (received.size() < data.size() && timer.elapsed() < 10000) {
        // As large as what is available, so readAll is expected to fill it completely.
        QByteArray chunk(int(m_outgoing->bytesAvailable()), Qt::Uninitialized);
        if (chunk.isEmpty()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            continue;
        }
        QCOMPARE(m_outgoing->readAll(chunk), qint64(chunk.size()));
        QVERIFY(chunk.size() <= QtClientSocket::kReadBufferBytes);
        received.append(chunk);
    }
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
}

void tst_QtClientSocket::connectionRefused()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    // Listening and closing again gives a port that was free a moment ago and that nothing answers
    // on.
    const quint16 closedPort = probe.serverPort();
    probe.close();

    std::shared_ptr<ClientSocket> socket = createClientSocket(ClientSocket::kTcp);
    SocketLog log;
    log.attach(socket.get(), m_context.get());
    QVERIFY(socket->init(QStringLiteral("127.0.0.1"), closedPort));
    socket->connectToHost();
    // Compares the whole list, so the refusal has to be reported exactly once, and as 1 rather
    // than Qt's 0.
    QTRY_COMPARE(log.errors, QVector<int>{SocketConnectionRefused});
    QCOMPARE(log.connected, 0);
    QVERIFY(!socket->isConnected());
}

void tst_QtClientSocket::errorRelay_data()
{
    QTest::addColumn<int>("socketError");
    QTest::addColumn<int>("expected");
    QTest::newRow("host not found") << int(QAbstractSocket::HostNotFoundError) << 3;
    QTest::newRow("socket time-out") << int(QAbstractSocket::SocketTimeoutError) << 6;
    QTest::newRow("unknown") << int(QAbstractSocket::UnknownSocketError) << -1;
}

void tst_QtClientSocket::errorRelay()
{
    QFETCH(int, socketError);
    QFETCH(int, expected);
    QVERIFY(makePair());
    auto *socket = qobject_cast<QtClientSocket *>(m_outgoing.get());
    SocketLog log;
    log.attach(socket, m_context.get());
    // Called by hand, because these errors can't be brought about reliably on loopback.
    socket->onSocketError(QAbstractSocket::SocketError(socketError));
    QCOMPARE(log.errors, QVector<int>{expected});
    // A reported error alone makes the socket count as not connected, although the connection
    // below it was not closed.
    QVERIFY(!socket->isConnected());
}

void tst_QtClientSocket::stateRelayWaitsForPeer()
{
    QtClientSocket early(ClientSocket::kTcp);
    QVERIFY(early.init(QStringLiteral("127.0.0.1"), 9));
    SocketLog earlyLog;
    earlyLog.attach(&early, m_context.get());
    // No connection has been started, so the socket has no peer yet and the state is kept back.
    // The same call on a connected socket below is relayed.
    early.onSocketStateChange(QAbstractSocket::BoundState);
    QVERIFY(earlyLog.states.isEmpty());

    QVERIFY(makePair());
    auto *socket = qobject_cast<QtClientSocket *>(m_outgoing.get());
    SocketLog log;
    log.attach(socket, m_context.get());
    socket->onSocketStateChange(QAbstractSocket::BoundState);
    socket->onSocketStateChange(QAbstractSocket::ClosingState);
    QCOMPARE(log.states, (QVector<int>{SocketBound, SocketClosing}));
    // isConnected follows the last state passed to the slot. The real connection is still up at
    // this point, and a ConnectedState turns the answer back to true.
    QVERIFY(!socket->isConnected());
    socket->onSocketStateChange(QAbstractSocket::ConnectedState);
    QVERIFY(socket->isConnected());
}

void tst_QtClientSocket::peerCloses()
{
    SocketLog outgoingLog;
    QVERIFY(makePair(&outgoingLog));
    SocketLog acceptedLog;
    acceptedLog.attach(m_accepted.get(), m_context.get());

    // The two ends see this differently: the closing side goes to the unconnected state, the other
    // also gets a remote-closed error, once.
    m_outgoing->disconnectFromHost();
    QTRY_COMPARE(outgoingLog.disconnected, 1);
    QCOMPARE(outgoingLog.states.last(), int(SocketUnconnected));
    QVERIFY(!m_outgoing->isConnected());

    QTRY_COMPARE(acceptedLog.disconnected, 1);
    QCOMPARE(acceptedLog.errors, QVector<int>{SocketRemoteHostClosed});
    QVERIFY(!m_accepted->isConnected());
}

void tst_QtClientSocket::withoutSocket()
{
    // init refuses a kind it does not know; 7 is not one of them.
    QtClientSocket unknownKind(7);
    QVERIFY(!unknownKind.init(QStringLiteral("127.0.0.1"), 9));

    // init is left out on purpose, so there is no socket beneath. Reads and writes give 0, the
    // address is empty, and the three calls at the end pass if they simply return.
    QtClientSocket fresh(ClientSocket::kTcp);
    QByteArray buffer(16, '\0');
    QCOMPARE(fresh.write("data"), qint64(0));
    QCOMPARE(fresh.read(buffer, 16), qint64(0));
    QCOMPARE(fresh.readAll(buffer), qint64(0));
    QCOMPARE(fresh.bytesAvailable(), qint64(0));
    QCOMPARE(fresh.localAddress(), QString());
    QCOMPARE(fresh.localPort(), quint16(0));
    QVERIFY(!fresh.isConnected());
    fresh.connectToHost();
    fresh.disconnectFromHost();
    fresh.setKeepAlive(1);
}

void tst_QtClientSocket::flushWritesWithoutTheLoop()
{
    // A frame used to wait in Qt's buffer for the loop's next pass before it was written, with
    // the write notifier armed and disarmed around it. Now it goes out within write, and the
    // flush that follows reports it.
    SocketLog outgoingLog;
    QVERIFY(makePair(&outgoingLog));
    QCOMPARE(m_outgoing->write("now"), qint64(3));
    // No events are processed between write and flush, so the 3 bytes counted below can have been
    // reported by flush alone.
    QCOMPARE(outgoingLog.written, qint64(0));
    m_outgoing->flush();
    QCOMPARE(outgoingLog.written, qint64(3));
    QTRY_COMPARE(m_accepted->bytesAvailable(), qint64(3));

    // More than the socket takes at once: the rest leaves through Qt's buffer, every byte is
    // reported once and arrives in order.
    const QByteArray big = pattern(8 * 1024 * 1024);
    QCOMPARE(m_outgoing->write(big), qint64(big.size()));
    m_outgoing->flush();
    // The first three bytes were seen as available but not read, so they come ahead of the big
    // block: 3 + 8388608 = 8388611 bytes.
    QCOMPARE(readUpTo(*m_accepted, 3 + big.size()), QByteArray("now") + big);
    QTRY_COMPARE(outgoingLog.written, qint64(3 + big.size()));
}

// Creates a QCoreApplication, which gives the sockets their event loop without needing a display.
QTEST_GUILESS_MAIN(tst_QtClientSocket)
#include "tst_qtclientsocket.moc"
