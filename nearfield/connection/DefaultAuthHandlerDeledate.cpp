#include "nearfield/connection/DefaultAuthHandlerDeledate.h"

#include "nearfield/connection/TokenServiceState.h"
#include "nearfield/core/CloudSettings_p.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "platform/plexor/INetworkManager.h"
#include "platform/tessara/KCoreApplication.h"
#include "platform/vyn/PluginModule.h"
#include "platform/zentrix/KLibrary.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QUrl>

#include <memory>

namespace Nearfield {

namespace {

const QString kContentType = QStringLiteral("application/json");

struct Credentials
{
    QString accessId;
    QString signingKey;
};

Credentials activeCredentials()
{
    NearDataCacheManager *settings = NearDataCacheManager::instance();
    if (Nearfield::isTestEnvironment())
        return {settings->value(Keys::TokenServiceTestAccessId).toString(),
                settings->value(Keys::TokenServiceTestSigningKey).toString()};
    return {settings->value(Keys::TokenServiceAccessId).toString(),
            settings->value(Keys::TokenServiceSigningKey).toString()};
}

} // namespace

namespace testing {
void resetTokenServiceBaseAddress()
{
    TokenServiceState::instance()->resetBaseAddress();
}
} // namespace testing

DefaultAuthHandlerDeledate::DefaultAuthHandlerDeledate(const QString &sessionId, const QString &userString)
    : m_sessionId(sessionId)
    , m_userString(userString)
{
}

DefaultAuthHandlerDeledate::~DefaultAuthHandlerDeledate() = default;

void DefaultAuthHandlerDeledate::requestToken(const Callback &callback)
{
    QMap<QString, QVariant> params;
    params.insert(Keys::Type, 1);
    params.insert(Keys::DeviceIdParam, deviceId());
    params.insert(Keys::AppId, Keys::AppIdValue);
    sendRequest(Keys::TokenPath, params, QString(), callback);
}

void DefaultAuthHandlerDeledate::requestSecret(const QString &token, const Callback &callback)
{
    QMap<QString, QVariant> params;
    params.insert(Keys::Token, token);
    params.insert(Keys::DeviceIdParam, deviceId());
    sendRequest(Keys::SecretPath, params, token, callback);
}

QString DefaultAuthHandlerDeledate::deviceId()
{
    return TokenServiceState::instance()->deviceId();
}

std::shared_ptr<plexor::INetworkManager> DefaultAuthHandlerDeledate::networkManager()
{
    const bool pluginLoaded = zentrix::KLibrary::load(Keys::PlexorPlugin);
    if (!pluginLoaded || m_networkManager)
        return m_networkManager;

    const std::shared_ptr<vyn::PluginModule> module = vyn::loadPluginModule(Keys::PlexorPlugin, QString());
    if (!module)
        return m_networkManager;
    const auto create = reinterpret_cast<plexor::CreateNetworkManagerFunction>(
        module->resolve(Keys::CreateNetworkManager.toLatin1().constData()));
    plexor::INetworkManager *manager = nullptr;
    if (!create || !create(QString(), QString(), QString(), QString(), &manager) || !manager)
        return m_networkManager;
    m_networkManager.reset(manager, [](plexor::INetworkManager *released) { released->release(); });
    m_networkManager->setModuleName(QStringLiteral("nearfield"));
    m_networkManager->setModuleVersion(QStringLiteral("1"));
    m_networkManager->registerReceiver(this, [this](plexor::INetworkReply *reply) { onNetworkFinish(reply); });
    return m_networkManager;
}

void DefaultAuthHandlerDeledate::refuse(const Callback &callback, const QString &message)
{
    if (!callback)
        return;
    QMap<QString, QVariant> reply;
    reply.insert(Keys::Code, 500);
    reply.insert(Keys::Msg, message);
    callback(false, reply);
}

bool DefaultAuthHandlerDeledate::isAllowedBaseAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress hostAddress(host);
    return !hostAddress.isNull() && hostAddress.isLoopback();
}

void DefaultAuthHandlerDeledate::sendRequest(const QString &path, const QMap<QString, QVariant> &params,
                                             const QString &token, const Callback &callback)
{
    const std::shared_ptr<plexor::INetworkManager> manager = networkManager();
    if (!manager) {
        refuse(callback, QStringLiteral("invalid net work manager"));
        return;
    }
    if (m_sessionId.isEmpty()) {
        refuse(callback, QStringLiteral("invalid zef sid"));
        return;
    }

    // Found once per process.
    const QString base = TokenServiceState::instance()->baseAddress([] {
        if (KDomainMgr *domains = KCoreApplication::getDomainMgr(QCoreApplication::instance()))
            return domains->getDomainUrl(Keys::TokenServiceKey);
        return NearDataCacheManager::instance()->value(Keys::TokenServiceUrl).toString();
    });
    if (!isAllowedBaseAddress(base)) {
        const QUrl url(base);
        NF_LOG(QStringLiteral("token service url refused, https or a loopback host is required: scheme = %1, host = %2")
                   .arg(url.scheme(), url.host()));
        refuse(callback, QStringLiteral("invalid token service url"));
        return;
    }
    const Credentials credentials = activeCredentials();
    if (credentials.accessId.isEmpty() || credentials.signingKey.isEmpty()) {
        NF_LOG(QStringLiteral("token service credentials are not set"));
        refuse(callback, QStringLiteral("invalid token service credentials"));
        return;
    }

    const QString url = QStringLiteral("%1%2").arg(base, path);
    const QString date = httpDate(QDateTime::currentDateTimeUtc());

    QVariantMap headers;
    headers.insert(QStringLiteral("Uri"), path.toUtf8());
    headers.insert(QStringLiteral("Method"), QStringLiteral("get"));
    headers.insert(QStringLiteral("Client-Ver"), QByteArray("1"));
    headers.insert(QStringLiteral("Client-Type"), Keys::ClientType.toUtf8());
    headers.insert(QStringLiteral("Cookie"), QStringLiteral("zef_sid=%1").arg(m_sessionId).toUtf8());
    headers.insert(QStringLiteral("Content-Type"), kContentType.toUtf8());
    headers.insert(QStringLiteral("Date"), date.toUtf8());
    headers.insert(QStringLiteral("Authorization"), makeAuthorization(path, date).toUtf8());

    const std::shared_ptr<plexor::INetworkRequest> request
        = manager->createRequest(QUrl(url, QUrl::TolerantMode), plexor::OperationGet, QString());
    request->setHeaders(headers);
    request->setQueryParams(params);
    const qint64 requestId = manager->sendRequest(request);

    // Several requests may be in flight (a token request and a check meet when two devices
    // start sending at once); only a clash of ids is refused, so every caller hears once.
    if (requestId < 0 || m_pending.contains(requestId)) {
        refuse(callback, QStringLiteral("invalid handle map"));
        return;
    }
    m_pending.insert(requestId, std::make_shared<RequestHandler>(RequestHandler{callback, token}));
}

QString DefaultAuthHandlerDeledate::httpDate(const QDateTime &time)
{
    // The signature covers this text, so it must not follow the process locale.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return QStringLiteral("%1 GMT").arg(english.toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")));
}

QString DefaultAuthHandlerDeledate::makeAuthorization(const QString &path, const QString &date)
{
    const Credentials credentials = activeCredentials();
    const QStringList parts{QStringLiteral("get"), path, date, kContentType, Keys::ClientType};
    const QByteArray toSign = parts.join(QLatin1Char('&')).toLower().toUtf8();
    const QByteArray digest
        = QMessageAuthenticationCode::hash(toSign, credentials.signingKey.toUtf8(), QCryptographicHash::Sha1);
    const QByteArray signature = digest.toHex().toBase64();
    return QStringLiteral("ZEF:%1:%2").arg(credentials.accessId, QString::fromLatin1(signature));
}

void DefaultAuthHandlerDeledate::onNetworkFinish(plexor::INetworkReply *reply)
{
    if (!reply)
        return;
    const int status = reply->httpStatus();
    NF_LOG(QStringLiteral("http status code = %1, error code = %2 qt error = %3")
               .arg(status)
               .arg(reply->errorCode())
               .arg(reply->networkError()));
    const auto found = m_pending.find(reply->requestId());
    if (found == m_pending.end()) {
        NF_LOG(QStringLiteral("unknown request id = %1").arg(reply->requestId()));
        return;
    }
    bool ok = status == 200 && reply->errorCode() == 0;
    const std::shared_ptr<RequestHandler> handler = found.value();
    m_pending.erase(found);

    QMap<QString, QVariant> map;
    if (ok && !parseVariantMapJson(reply->body(), &map)) {
        NF_LOG(QStringLiteral("parser json failed"));
        ok = false;
        map.clear();
    }
    if (!handler->token.isEmpty())
        map.insert(Keys::Token, handler->token);
    if (handler->callback)
        handler->callback(ok, map);
}

} // namespace Nearfield
