#include "nearfield/connection/TokenInfo.h"

#include "nearfield/core/NearfieldKeys_p.h"

namespace Nearfield {

void parseTokenInfo(const QMap<QString, QVariant> &reply, TokenInfo *info)
{
    if (!info)
        return;
    info->code = reply.value(Keys::Code).toInt();
    info->msg = reply.value(Keys::Msg).toString();
    info->token = reply.value(Keys::Token).toString();
    info->secretKey = reply.value(Keys::SecretKey).toString();
    info->expire = reply.value(Keys::Expire).toLongLong();
    info->timestamp = reply.value(Keys::Timestamp).toLongLong();
    info->type = reply.value(Keys::Type).toInt();
}

void registerTokenInfoMetaType()
{
    qRegisterMetaType<TokenInfo>("TokenInfo");
    qRegisterMetaType<TokenInfo>("Nearfield::TokenInfo");
}

} // namespace Nearfield
