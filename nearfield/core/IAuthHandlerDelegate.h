#pragma once

#include <nearfield/core/IMeridelHandlerDelegate.h>

#include <QMap>
#include <QVariant>

#include <functional>

namespace Nearfield {

// Supplies the tokens a channel authenticates with, in place of the built-in delegates.
// Registered as "AuthHandler".
class NEARFIELD_EXPORT IAuthHandlerDelegate : public IMeridelHandlerDelegate
{
public:
    // (success, answer); the answer carries "code", "msg", "token", "expire", "secret_key",
    // "timestamp" and "type". Expected on the main thread, at once or later.
    using Callback = std::function<void(bool, const QMap<QString, QVariant> &)>;

    IAuthHandlerDelegate() = default;
    IAuthHandlerDelegate(const IAuthHandlerDelegate &) = default;
    IAuthHandlerDelegate(IAuthHandlerDelegate &&) = default;
    IAuthHandlerDelegate &operator=(const IAuthHandlerDelegate &) = default;
    IAuthHandlerDelegate &operator=(IAuthHandlerDelegate &&) = default;
    ~IAuthHandlerDelegate() override;

    QString getName() const override;

    virtual void requestToken(const Callback &callback) = 0;
    virtual void requestSecret(const QString &token, const Callback &callback) = 0;
    // Whether a cached, unexpired token may be used before asking.
    virtual bool canUseTokenCache() = 0;
};

} // namespace Nearfield
