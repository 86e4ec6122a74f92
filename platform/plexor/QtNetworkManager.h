#pragma once

#include "platform/plexor/INetworkManager.h"

#include <QNetworkAccessManager>
#include <QPointer>

#include <memory>
#include <vector>

class QNetworkReply;

namespace plexor {

// The network plug-in's HTTP client on QNetworkAccessManager, without any proxy. Replies
// are reported on the thread that owns the manager.
class QtNetworkManager : public QObject, public INetworkManager
{
    Q_OBJECT
public:
    // Error codes of a reply, beside its Qt network error.
    enum ErrorCode { NoError = 0, TransferFailed = 1, HttpError = 2, UnsupportedOperation = 3 };

    QtNetworkManager();

    void setModuleName(const QString &name) override;
    void setModuleVersion(const QString &version) override;
    void registerReceiver(QObject *receiver, FinishedCallback onFinished) override;
    std::shared_ptr<INetworkRequest> createRequest(const QUrl &url, int operation, const QString &body) override;
    qint64 sendRequest(const std::shared_ptr<INetworkRequest> &request) override;
    void release() override;

private:
    class Request;
    class Reply;
    struct Receiver
    {
        QPointer<QObject> object;
        FinishedCallback finished;
    };

    ~QtNetworkManager() override;

    void onReplyFinished(qint64 requestId, QNetworkReply *networkReply);
    void report(Reply &reply);

    QNetworkAccessManager m_access;
    QString m_moduleName;
    QString m_moduleVersion;
    std::vector<Receiver> m_receivers;
    qint64 m_lastRequestId = 0;
};

} // namespace plexor
