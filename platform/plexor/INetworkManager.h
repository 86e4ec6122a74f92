#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace plexor {

enum Operation { HeadOperation = 1, GetOperation = 2, PutOperation = 3, PostOperation = 4, DeleteOperation = 5 };

class INetworkRequest
{
public:
    virtual void setHeaders(const QVariantMap &headers) = 0;
    virtual void setQueryParams(const QVariantMap &params) = 0;

protected:
    virtual ~INetworkRequest() = default;
};

// Valid only during the finished callback.
class INetworkReply
{
public:
    virtual qint64 requestId() const = 0;
    virtual int httpStatus() const = 0;
    virtual int errorCode() const = 0;
    virtual int qtNetworkError() const = 0;
    virtual QByteArray body() const = 0;

protected:
    virtual ~INetworkReply() = default;
};

class INetworkManager
{
public:
    using FinishedCallback = std::function<void(INetworkReply *)>;

    virtual void setAppName(const QString &name) = 0;
    virtual void setAppVersion(const QString &version) = 0;
    virtual void registerReceiver(QObject *receiver, const FinishedCallback &finished) = 0;
    // The manager owns the request until it is sent.
    virtual INetworkRequest *createRequest(const QUrl &url, int operation, const QByteArray &body) = 0;
    virtual qint64 sendRequest(INetworkRequest *request) = 0;
    virtual void release() = 0;

protected:
    virtual ~INetworkManager() = default;
};

} // namespace plexor
