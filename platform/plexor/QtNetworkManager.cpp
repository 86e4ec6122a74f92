#include "platform/plexor/QtNetworkManager.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>


namespace plexor {

class QtNetworkManager::Request : public INetworkRequest
{
public:
    Request(const QUrl &url, int operation, const QString &body)
        : url(url)
        , operation(operation)
        , body(body)
    {
    }
    ~Request() override = default;

    void setHeaders(const QVariantMap &values) override { headers = values; }
    void setQueryParams(const QVariantMap &values) override { params = values; }

    QUrl url;
    int operation;
    QString body;
    QVariantMap headers;
    QVariantMap params;
};

class QtNetworkManager::Reply : public INetworkReply
{
public:
    ~Reply() override = default;

    qint64 requestId() const override { return id; }
    int httpStatus() const override { return status; }
    int errorCode() const override { return error; }
    int networkError() const override { return qtError; }
    QByteArray body() const override { return data; }

    qint64 id = 0;
    int status = 0;
    int error = NoError;
    int qtError = QNetworkReply::NoError;
    QByteArray data;
};

QtNetworkManager::QtNetworkManager()
{
    m_access.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

QtNetworkManager::~QtNetworkManager() = default;

void QtNetworkManager::release()
{
    // Replies still in flight are dropped; nobody hears of them. Deleted through the event
    // loop, since a receiver may release the manager from inside a reply's finished signal.
    m_receivers.clear();
    deleteLater();
}

void QtNetworkManager::setModuleName(const QString &name)
{
    m_moduleName = name;
}

void QtNetworkManager::setModuleVersion(const QString &version)
{
    m_moduleVersion = version;
}

void QtNetworkManager::registerReceiver(QObject *receiver, FinishedCallback onFinished)
{
    if (receiver && onFinished)
        m_receivers.push_back(Receiver{receiver, std::move(onFinished)});
}

std::shared_ptr<INetworkRequest> QtNetworkManager::createRequest(const QUrl &url, int operation, const QString &body)
{
    return std::make_shared<Request>(url, operation, body);
}

qint64 QtNetworkManager::sendRequest(const std::shared_ptr<INetworkRequest> &request)
{
    // Only requests made by this client carry what it needs.
    const auto owned = std::dynamic_pointer_cast<Request>(request);
    if (!owned)
        return -1;
    const qint64 id = ++m_lastRequestId;

    if (owned->operation != OperationGet) {
        Reply refused;
        refused.id = id;
        refused.error = UnsupportedOperation;
        refused.qtError = QNetworkReply::ProtocolUnknownError;
        QTimer::singleShot(0, this, [this, refused]() mutable { report(refused); });
        return id;
    }

    // Every key and value is percent-encoded, so no value can add or split parameters.
    QUrl url = owned->url;
    QUrlQuery query(url);
    for (auto it = owned->params.constBegin(); it != owned->params.constEnd(); ++it)
        query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(it.key())),
                           QString::fromLatin1(QUrl::toPercentEncoding(it.value().toString())));
    url.setQuery(query);

    QNetworkRequest networkRequest(url);
    if (!m_moduleName.isEmpty())
        networkRequest.setHeader(QNetworkRequest::UserAgentHeader,
                                 QStringLiteral("%1/%2").arg(m_moduleName, m_moduleVersion));
    for (auto it = owned->headers.constBegin(); it != owned->headers.constEnd(); ++it) {
        const QVariant &value = it.value();
        const QByteArray bytes = value.userType() == QMetaType::QByteArray ? value.toByteArray()
                                                                           : value.toString().toUtf8();
        networkRequest.setRawHeader(it.key().toUtf8(), bytes);
    }

    QNetworkReply *networkReply = m_access.get(networkRequest);
    connect(networkReply, &QNetworkReply::finished, this,
            [this, id, networkReply] { onReplyFinished(id, networkReply); });
    return id;
}

void QtNetworkManager::onReplyFinished(qint64 requestId, QNetworkReply *networkReply)
{
    networkReply->deleteLater();
    Reply reply;
    reply.id = requestId;
    reply.status = networkReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply.qtError = networkReply->error();
    if (reply.qtError != QNetworkReply::NoError)
        reply.error = reply.status > 0 ? HttpError : TransferFailed;
    reply.data = networkReply->readAll();
    report(reply);
}

void QtNetworkManager::report(Reply &reply)
{
    // A receiver may release this manager or register another from its callback: walk a copy.
    const std::vector<Receiver> receivers = m_receivers;
    for (const Receiver &receiver : receivers) {
        if (receiver.object)
            receiver.finished(&reply);
    }
}

} // namespace plexor
