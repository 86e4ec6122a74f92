#pragma once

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
};
