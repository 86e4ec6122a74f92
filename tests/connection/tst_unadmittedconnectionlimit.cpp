#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/DeleteLater.h"
#include "nearfield/connection/UnadmittedConnectionLimit.h"

#include "LinkedChannels.h"

#include <QtTest>

using namespace Nearfield;

namespace {

using ChannelMap = QMap<QString, std::shared_ptr<ConnectChannel>>;

std::shared_ptr<ConnectChannel> accepted(const QString &address, quint16 port)
{
    return makeDeleteLaterShared(
        new ConnectChannel(makeDeleteLaterShared<ClientSocket>(new StandingSocket(port, address))));
}

void file(ChannelMap &map, const QString &address, int count, quint16 firstPort = 5000)
{
    for (int i = 0; i < count; ++i)
        map.insert(QStringLiteral("%1_%2").arg(address).arg(firstPort + i), accepted(address, quint16(firstPort + i)));
}

TokenInfo usableToken()
{
    TokenInfo token;
    token.token = QStringLiteral("test-token-0001");
    token.expire = 86400000;
    return token;
}

} // namespace

class tst_UnadmittedConnectionLimit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void perAddress();
    void admittedAndOutgoingNotCounted();
    void inAll();
    void oneTooManyIsClosed();
};

void tst_UnadmittedConnectionLimit::perAddress()
{
    ChannelMap map;
    file(map, "10.0.0.1", 7);
    QVERIFY(UnadmittedConnectionLimit::allows(map, "10.0.0.1"));
    file(map, "10.0.0.1", 1, 6000);
    QVERIFY(!UnadmittedConnectionLimit::allows(map, "10.0.0.1"));
    QVERIFY(UnadmittedConnectionLimit::allows(map, "10.0.0.2"));
}

void tst_UnadmittedConnectionLimit::admittedAndOutgoingNotCounted()
{
    ChannelMap map;
    file(map, "10.0.0.1", 8);
    QVERIFY(!UnadmittedConnectionLimit::allows(map, "10.0.0.1"));
    map.first()->onUpdateToken(usableToken());
    QVERIFY(map.first()->hasPublishedToken());
    QVERIFY(UnadmittedConnectionLimit::allows(map, "10.0.0.1"));

    // Connections this device opened are the host's own doing.
    ChannelMap outgoing;
    for (int i = 0; i < 20; ++i)
        outgoing.insert(QString::number(i), makeDeleteLaterShared(new ConnectChannel()));
    QVERIFY(UnadmittedConnectionLimit::allows(outgoing, QString()));
}

void tst_UnadmittedConnectionLimit::inAll()
{
    ChannelMap map;
    for (int host = 0; host < 16; ++host)
        file(map, QStringLiteral("10.0.1.%1").arg(host), 7);
    QCOMPARE(map.size(), 112);
    QVERIFY(UnadmittedConnectionLimit::allows(map, "10.0.2.1"));
    for (int host = 16; host < 20; ++host)
        file(map, QStringLiteral("10.0.1.%1").arg(host), 4);
    QCOMPARE(map.size(), 128);
    QVERIFY(!UnadmittedConnectionLimit::allows(map, "10.0.2.1"));
}

void tst_UnadmittedConnectionLimit::oneTooManyIsClosed()
{
    ChannelMap map;
    file(map, "10.0.0.1", 8);
    auto *raw = new StandingSocket(7000, "10.0.0.1");
    std::shared_ptr<ClientSocket> socket = makeDeleteLaterShared<ClientSocket>(raw);
    QVERIFY(!UnadmittedConnectionLimit::acceptOrClose(map, socket));
    QVERIFY(raw->closed);

    auto *other = new StandingSocket(7001, "10.0.0.9");
    std::shared_ptr<ClientSocket> welcome = makeDeleteLaterShared<ClientSocket>(other);
    QVERIFY(UnadmittedConnectionLimit::acceptOrClose(map, welcome));
    QVERIFY(!other->closed);
}

QTEST_MAIN(tst_UnadmittedConnectionLimit)
#include "tst_unadmittedconnectionlimit.moc"
