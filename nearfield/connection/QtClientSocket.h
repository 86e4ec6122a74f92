#pragma once

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QAbstractSocket>

class QHostAddress;

namespace Nearfield {

class QtClientSocket : public ClientSocket
{
    Q_OBJECT
public:
    // Qt stops reading from the system once this much waits unread, so a fast peer cannot make
    // us buffer without limit; it matches the receive buffer the data is read into.
    static constexpr qint64 kReadBufferBytes = Sizes::ReceiveBufferBytes;

    // A descriptor the server accepted. A tag of its own, because any descriptor value,
    // 0 included, can be an accepted connection.
    struct Accepted
    {
        qintptr descriptor;
    };

    // An outgoing connection of that kind; init stores where it goes.
    explicit QtClientSocket(int kind);
    // An accepted TCP connection; init adopts the descriptor.
    explicit QtClientSocket(Accepted accepted);
    ~QtClientSocket() override;

    qint64 write(const QByteArray &data) override;
    qint64 read(QByteArray &data, qint64 count) override;
    qint64 readAll(QByteArray &data) override;
    qint64 readInto(char *data, qint64 count) override;
    qint64 bytesAvailable() const override;
    void connectToHost() override;
    void disconnectFromHost() override;
    void abort() override;
    void setReadingHeld(bool held) override;
    void flush() override;
    bool isConnected() const override;
    QString localAddress() const override;
    quint16 localPort() const override;
    QString peerAddress() const override;
    quint16 peerPort() const override;
    void setKeepAlive(int value) override;
    bool init(const QString &address, quint16 port) override;

    bool isAccepted() const { return m_accepted; }
    void setLowDelay(int value);

    static ConnectSocketError convertErrorCode(int socketError);
    static ConnectSocketState convertStateCode(int socketState);
    // IPv4-mapped IPv6 addresses ("::ffff:a.b.c.d", what a dual-stack listener reports for an
    // IPv4 peer) in their IPv4 form, so they match the addresses hosts pass; others unchanged.
    static QString addressText(const QHostAddress &address);

public Q_SLOTS:
    void onSocketConnected();
    void onSocketDisconnect();
    void onSocketStateChange(QAbstractSocket::SocketState state);
    void onSocketError(QAbstractSocket::SocketError error);
    void onReadyRead();
    void onBytesWritten(qint64 bytes);

private:
    bool adoptDescriptor();
    // Writes straight to the descriptor while Qt holds nothing unwritten, so a frame costs no
    // write notifier armed and disarmed; the count written, 0 when none went.
    qint64 writeDirect(const QByteArray &data);

    std::shared_ptr<QAbstractSocket> m_socket;
    qintptr m_descriptor = -1;
    bool m_accepted = false;
    bool m_connected = false;
    // Handed to the network by writeDirect and not yet reported; flush reports them.
    qint64 m_unreported = 0;
    QString m_address;
    quint16 m_port = 0;
};

} // namespace Nearfield
