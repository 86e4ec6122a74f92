#pragma once

#include "nearfield/core/IMeridelHandlerDelegate.h"

#include <QMap>
#include <QVariant>

#include <functional>

namespace Nearfield {

class NEARFIELD_EXPORT IAuthHandlerDelegate : public IMeridelHandlerDelegate
{
public:
    using Callback = std::function<void(bool, const QMap<QString, QVariant> &)>;

    IAuthHandlerDelegate() = default;
    IAuthHandlerDelegate(const IAuthHandlerDelegate &) = default;
    IAuthHandlerDelegate(IAuthHandlerDelegate &&) = default;
    IAuthHandlerDelegate &operator=(const IAuthHandlerDelegate &) = default;
    IAuthHandlerDelegate &operator=(IAuthHandlerDelegate &&) = default;
    ~IAuthHandlerDelegate() override {}

    QString getName() const override { return QStringLiteral("AuthHandler"); }
    virtual void requestToken(const Callback &callback) = 0;
    virtual void requestSecret(const QString &token, const Callback &callback) = 0;
    virtual bool canUseTokenCache() = 0;
};

} // namespace Nearfield
