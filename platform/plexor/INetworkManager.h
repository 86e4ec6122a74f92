#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

// The HTTP client of the host's network plug-in, as the token service delegate uses it.
namespace plexor {

enum Operation {
    OperationGet = 2,
};

// One request before it is sent.
class INetworkRequest
{
public:
    virtual ~INetworkRequest() = default;
    // Header name to value (byte-array or text values, sent as UTF-8).
    virtual void setHeaders(const QVariantMap &headers) = 0;
    // Query parameters, appended to the URL percent-encoded.
    virtual void setQueryParams(const QVariantMap &params) = 0;
};

// A finished request; valid only during the finished callback.
class INetworkReply
{
public:
    virtual ~INetworkReply() = default;
    virtual qint64 requestId() const = 0;
    virtual int httpStatus() const = 0;   // 0 when no HTTP answer came
    virtual int errorCode() const = 0;    // 0 on success
    virtual int networkError() const = 0; // QNetworkReply::NetworkError
    virtual QByteArray body() const = 0;
};

class INetworkManager
{
public:
    using FinishedCallback = std::function<void(INetworkReply *reply)>;

    // The two setup calls: the caller's module name and version ("nearfield", "1").
    virtual void setModuleName(const QString &name) = 0;
    virtual void setModuleVersion(const QString &version) = 0;
    // Every finished request is handed to onFinished on the receiver's thread (the main
    // thread), once; the registration ends with the receiver.
    virtual void registerReceiver(QObject *receiver, FinishedCallback onFinished) = 0;
    virtual std::shared_ptr<INetworkRequest> createRequest(const QUrl &url, int operation, const QString &body) = 0;
    // Sends the request and gives its id, which the reply carries; -1 when it cannot be sent.
    virtual qint64 sendRequest(const std::shared_ptr<INetworkRequest> &request) = 0;
    // Ends the manager; pending requests are dropped without a callback. Owners call this
    // instead of deleting.
    virtual void release() = 0;

protected:
    virtual ~INetworkManager() = default;
};

// The plug-in's module name and the name of its one export, as hosts look them up.
inline constexpr char kModuleName[] = "plexor";
inline constexpr char kCreateNetworkManagerExport[] = "createNetworkManager";

// The plug-in's export "createNetworkManager": four configuration texts (empty for the
// defaults) and the place for the new manager. False, with no manager, when none can be made.
using CreateNetworkManagerFunction = bool (*)(const QString &, const QString &, const QString &,
                                              const QString &, INetworkManager **manager);

bool createNetworkManager(const QString &first, const QString &second, const QString &third,
                          const QString &fourth, INetworkManager **manager);

} // namespace plexor
