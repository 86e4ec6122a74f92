#pragma once

#include "nearfield/core/NearfieldEnums.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace Nearfield {

// One connection, outgoing or accepted. States and errors reach the owner already converted
// to the library's codes.
class ClientSocket : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTcp = 0;
    static constexpr int kUdp = 1;

    explicit ClientSocket(int kind, QObject *parent = nullptr);
    ~ClientSocket() override;

    int kind() const { return m_kind; }

Q_SIGNALS:
    void sigConnected();
    void sigDisConnected();
    void sigConnectStateChange(Nearfield::ConnectSocketState state);
    void sigSocketError(Nearfield::ConnectSocketError error);
    void readyRead();
    void byteWritten(qint64 bytes);

public Q_SLOTS:
    // Bytes written, 0 for nothing to write or no socket, -1 when the socket refused them.
    virtual qint64 write(const QByteArray &data) = 0;
    // Reads at most min(data.size(), count) bytes into data's own storage; the count read,
    // 0 without a socket, -1 when the socket fails.
    virtual qint64 read(QByteArray &data, qint64 count) = 0;
    // Reads at most data.size() bytes into data's own storage.
    virtual qint64 readAll(QByteArray &data) = 0;
    // Reads at most count bytes straight into data, the same answers as read.
    virtual qint64 readInto(char *data, qint64 count);
    virtual qint64 bytesAvailable() const = 0;
    virtual void connectToHost() = 0;
    virtual void disconnectFromHost() = 0;
    // Drops the connection at once, pending writes included; the state change to unconnected
    // follows as after any disconnect.
    virtual void abort();
    // While held, at most a byte of what the peer sends is taken into memory; the rest stays
    // with the system until reading is let go.
    virtual void setReadingHeld(bool held);
    // Hands what write buffered to the network now instead of on a later pass of the event
    // loop, and reports what write handed over at once; byteWritten may be emitted from in
    // here. Writers call it after each write.
    virtual void flush();
    virtual bool isConnected() const = 0;
    virtual QString localAddress() const = 0;
    virtual quint16 localPort() const = 0;
    virtual QString peerAddress() const = 0;
    virtual quint16 peerPort() const = 0;
    virtual void setKeepAlive(int value) = 0;
    virtual bool init(const QString &address, quint16 port) = 0;

protected:
    const int m_kind;
};

// A new socket for an outgoing connection of that kind (kTcp or kUdp); released through the
// event loop.
std::shared_ptr<ClientSocket> createClientSocket(int kind);

} // namespace Nearfield
