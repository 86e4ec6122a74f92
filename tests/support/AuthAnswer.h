#pragma once

#include "nearfield/core/IAuthHandlerDelegate.h"

#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>

// What an authentication callback answered, and how often.
struct AuthAnswer
{
    int calls = 0;
    bool ok = false;
    QVariantMap map;

    std::function<void(bool, const QMap<QString, QVariant> &)> callback()
    {
        return [this](bool answerOk, const QMap<QString, QVariant> &answerMap) {
            ++calls;
            ok = answerOk;
            map = answerMap;
        };
    }

    // Asks delegate for a token of our own (peerToken empty) or for the key of a peer's token.
    void askFor(Nearfield::IAuthHandlerDelegate &delegate, const QString &peerToken)
    {
        if (peerToken.isEmpty())
            delegate.requestToken(callback());
        else
            delegate.requestSecret(peerToken, callback());
    }
};
