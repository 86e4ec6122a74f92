/*
 * Checks typed numbers and addresses and turns them into values. parseHostPort cuts the text into
 * host and port, checks the host's address family, has parseNumber check the port, and fills the
 * device last, so a refused text leaves the device as it was.
 */
#include "HostValues.h"

#include <QHostAddress>
#include <QRegularExpression>

// Digits only: toUInt would take "+5" and " 5", and "-1" must not become a random port.
bool parseNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    // Nine digits at most, so toLongLong cannot overflow; a tenth digit is refused whatever max
    // says.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return false;
    const qint64 number = text.toLongLong();
    if (number < min || number > max)
        return false;
    *value = number;
    return true;
}

bool parseHostPort(const QString &text, Nearfield::Device *device, QString *problem)
{
    QString host;
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1String("]:"));
        if (close < 0) {
            *problem = QStringLiteral("expected [IPv6]:PORT");
            return false;
        }
        host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol) {
            *problem = QStringLiteral("not an IPv6 address in the brackets");
            return false;
        }
    } else {
        // The last colon divides host and port: "::1:4464" gives the host "::1", whose own colons
        // then bring the hint about brackets. A colon in first place means an empty host.
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0) {
            *problem = QStringLiteral("expected HOST:PORT");
            return false;
        }
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.contains(QLatin1Char(':'))) {
            *problem = QStringLiteral("write an IPv6 address in brackets, as [%1]:%2").arg(host, portText);
            return false;
        }
        // A name such as "localhost" is refused here too: it is not looked up.
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv4Protocol) {
            *problem = QStringLiteral("the host must be an IP address");
            return false;
        }
    }
    qint64 port = 0;
    if (!parseNumber(portText, 1, 65535, &port)) {
        *problem = QStringLiteral("the port must be a number from 1 to 65535");
        return false;
    }
    device->id = text;
    // The address is stored in its normal form, the id as typed: "[0:0:0:0:0:0:0:1]:4464" gets the
    // ip "::1".
    device->ip = QHostAddress(host).toString();
    device->ports = {quint16(port)};
    return true;
}
