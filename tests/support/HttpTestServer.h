#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <functional>

// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request as it arrived on the
// wire and answers each with what the responder returns, then closes the connection.
class HttpTestServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // as sent: path and raw query
        QByteArray version;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray path() const;
        QByteArray rawQuery() const;
        // Split on '&' and '=', then percent-decoded; '+' stays '+'.
        QList<QPair<QString, QString>> queryItems() const;
        // First header of that name, compared ignoring case; the count of such headers too.
        QByteArray header(const QByteArray &name) const;
        int headerCount(const QByteArray &name) const;
    };

    struct Response
    {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
    };

    using Responder = std::function<Response(const Request &)>;

    explicit HttpTestServer(QObject *parent = nullptr);

    bool listen();
    QString baseUrl() const;
    void setResponder(Responder responder) { m_responder = std::move(responder); }

    QList<Request> requests;

Q_SIGNALS:
    void requestReceived();

private:
    void onNewConnection();

    QTcpServer m_server;
    Responder m_responder;
};
