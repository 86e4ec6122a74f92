#include "nearfield/connection/QtClientSocket.h"

#include "nearfield/core/NearfieldLog_p.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace Nearfield {

QtClientSocket::QtClientSocket(int kind)
    : ClientSocket(kind)
{
}

QtClientSocket::QtClientSocket(Accepted accepted)
    : ClientSocket(kTcp)
    , m_descriptor(accepted.descriptor)
    , m_accepted(true)
{
}

QtClientSocket::~QtClientSocket()
{
    // The socket aborts as it is destroyed; its last notifications must not reach a half-destroyed us.
    if (m_socket)
        m_socket->disconnect(this);
}

bool QtClientSocket::init(const QString &address, quint16 port)
{
    m_address = address;
    m_port = port;
    if (m_socket)
        m_socket->disconnect(this);
    if (m_kind == kTcp) {
        m_socket = std::make_shared<QTcpSocket>();
    } else if (m_kind == kUdp) {
        m_socket = std::make_shared<QUdpSocket>();
    } else {
        m_socket.reset();
        NF_LOG(QStringLiteral("unknown socket kind = %1").arg(m_kind));
        return false;
    }
    m_socket->setReadBufferSize(kReadBufferBytes);

    QAbstractSocket *socket = m_socket.get();
    connect(socket, &QAbstractSocket::connected, this, &QtClientSocket::onSocketConnected);
    connect(socket, &QAbstractSocket::disconnected, this, &QtClientSocket::onSocketDisconnect);
    connect(socket, &QAbstractSocket::readyRead, this, &QtClientSocket::onReadyRead);
    connect(socket, &QAbstractSocket::bytesWritten, this, &QtClientSocket::onBytesWritten);
    connect(socket, &QAbstractSocket::stateChanged, this, &QtClientSocket::onSocketStateChange);
    connect(socket, &QAbstractSocket::errorOccurred, this, &QtClientSocket::onSocketError);

    return m_accepted ? adoptDescriptor() : true;
}

bool QtClientSocket::adoptDescriptor()
{
    if (!m_socket->setSocketDescriptor(m_descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        NF_LOG(QStringLiteral("adopt descriptor failed, error = %1").arg(m_socket->errorString()));
        // Qt leaves a descriptor it could not adopt open; nobody else will close it.
#ifdef Q_OS_UNIX
        ::close(int(m_descriptor));
#endif
        m_descriptor = -1;
        return false;
    }
    m_address = addressText(m_socket->peerAddress());
    m_port = m_socket->peerPort();
    m_connected = true;
    return true;
}

void QtClientSocket::connectToHost()
{
    if (!m_socket) {
        NF_LOG(QStringLiteral("socket is null"));
        return;
    }
    if (m_accepted) {
        Q_EMIT sigConnectStateChange(SocketConnected);
        return;
    }
    m_socket->connectToHost(m_address, m_port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void QtClientSocket::disconnectFromHost()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

void QtClientSocket::abort()
{
    if (m_socket)
        m_socket->abort();
}

void QtClientSocket::setReadingHeld(bool held)
{
    // Qt stops reading from the system once its buffer is full (a size of 0 would mean no
    // bound), and reads again, raising readyRead, once the bound is lifted.
    if (m_socket)
        m_socket->setReadBufferSize(held ? 1 : kReadBufferBytes);
}

void QtClientSocket::flush()
{
    if (!m_socket)
        return;
    if (const qint64 written = std::exchange(m_unreported, 0))
        Q_EMIT byteWritten(written);
    m_socket->flush();
}

qint64 QtClientSocket::write(const QByteArray &data)
{
    if (!m_socket || data.isEmpty())
        return 0;
    const qint64 direct = writeDirect(data);
    if (direct == data.size())
        return direct;
    // The rest waits in Qt's buffer for the socket to take it; Qt reports it as it goes.
    const qint64 buffered = m_socket->write(data.constData() + direct, data.size() - direct);
    return buffered < 0 ? (direct > 0 ? direct : -1) : direct + buffered;
}

qint64 QtClientSocket::writeDirect(const QByteArray &data)
{
#ifdef Q_OS_UNIX
    if (m_kind != kTcp || m_socket->state() != QAbstractSocket::ConnectedState || m_socket->bytesToWrite() > 0)
        return 0;
    const qintptr descriptor = m_socket->socketDescriptor();
    if (descriptor < 0)
        return 0;
    ssize_t sent;
    do {
        sent = ::send(int(descriptor), data.constData(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A full socket or an error: Qt's own write takes it from here and reports any error.
    if (sent <= 0)
        return 0;
    m_unreported += sent;
    return sent;
#else
    Q_UNUSED(data);
    return 0;
#endif
}

qint64 QtClientSocket::read(QByteArray &data, qint64 count)
{
    const qint64 wanted = std::min<qint64>(data.size(), count);
    if (!m_socket || wanted <= 0)
        return 0;
    return m_socket->read(data.data(), wanted);
}

qint64 QtClientSocket::readInto(char *data, qint64 count)
{
    if (!m_socket || !data || count <= 0)
        return 0;
    return m_socket->read(data, count);
}

qint64 QtClientSocket::readAll(QByteArray &data)
{
    return read(data, data.size());
}

qint64 QtClientSocket::bytesAvailable() const
{
    return m_socket ? m_socket->bytesAvailable() : 0;
}

bool QtClientSocket::isConnected() const
{
    return m_connected;
}

QString QtClientSocket::localAddress() const
{
    return m_socket ? m_socket->localAddress().toString() : QString();
}

quint16 QtClientSocket::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

QString QtClientSocket::peerAddress() const
{
    return m_address;
}

quint16 QtClientSocket::peerPort() const
{
    return m_port;
}

void QtClientSocket::setKeepAlive(int value)
{
    if (m_socket)
        m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, value);
}

void QtClientSocket::setLowDelay(int value)
{
    if (m_socket)
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, value);
}

void QtClientSocket::onSocketConnected()
{
    setLowDelay(1);
    m_connected = true;
    Q_EMIT sigConnected();
}

void QtClientSocket::onSocketDisconnect()
{
    m_connected = false;
    Q_EMIT sigDisConnected();
}

void QtClientSocket::onSocketStateChange(QAbstractSocket::SocketState state)
{
    // Before the socket knows its peer the change says nothing the owner can use.
    if (!m_socket || m_socket->peerPort() == 0 || m_port == 0)
        return;
    m_connected = state == QAbstractSocket::ConnectedState;
    Q_EMIT sigConnectStateChange(convertStateCode(state));
}

void QtClientSocket::onSocketError(QAbstractSocket::SocketError error)
{
    m_connected = false;
    Q_EMIT sigSocketError(convertErrorCode(error));
}

void QtClientSocket::onReadyRead()
{
    Q_EMIT readyRead();
}

void QtClientSocket::onBytesWritten(qint64 bytes)
{
    Q_EMIT byteWritten(bytes);
}

ConnectSocketError QtClientSocket::convertErrorCode(int socketError)
{
    // 0 is the library's "no error", so the socket layer's errors move up by one.
    if (socketError == QAbstractSocket::UnknownSocketError)
        return SocketErrorUnset;
    if (socketError >= QAbstractSocket::ConnectionRefusedError && socketError <= QAbstractSocket::TemporaryError)
        return ConnectSocketError(socketError + 1);
    return SocketNoError;
}

ConnectSocketState QtClientSocket::convertStateCode(int socketState)
{
    switch (socketState) {
    case QAbstractSocket::UnconnectedState:
        return SocketUnconnected;
    case QAbstractSocket::HostLookupState:
        return SocketHostLookup;
    case QAbstractSocket::ConnectingState:
        return SocketConnecting;
    case QAbstractSocket::ConnectedState:
        return SocketConnected;
    case QAbstractSocket::BoundState:
        return SocketBound;
    case QAbstractSocket::ListeningState:
        return SocketListening;
    case QAbstractSocket::ClosingState:
        return SocketClosing;
    default:
        return SocketUnconnected;
    }
}

QString QtClientSocket::addressText(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        const bool mapped = std::all_of(bytes.c, bytes.c + 10, [](quint8 b) { return b == 0; })
            && bytes.c[10] == 0xff && bytes.c[11] == 0xff;
        if (mapped)
            return QHostAddress(quint32(bytes.c[12]) << 24 | quint32(bytes.c[13]) << 16 | quint32(bytes.c[14]) << 8
                                | quint32(bytes.c[15]))
                .toString();
    }
    return address.toString();
}

} // namespace Nearfield
