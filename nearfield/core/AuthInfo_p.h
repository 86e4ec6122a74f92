#pragma once

#include <QMetaType>
#include <QString>

// The authentication body: {"token", "verify_type", "result": {"code"}} inside "event_data".
struct AuthInfo
{
    QString token;
    qint32 verifyType = 1;
    qint32 resultCode = 0;
    bool hasResult = false; // whether "result" was (or is to be) present
};

Q_DECLARE_METATYPE(AuthInfo)
