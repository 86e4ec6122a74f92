// One input is a datagram from the network, given to both discovery readers: the framed
// datagram with its JSON payload, and the SSDP message lines.
#include "discover/DiscoverUdpPackage_p.h"
#include "discover/SsdpParser_p.h"

#include <QCoreApplication>

#include <cstdint>

using namespace Discover;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Borrowed, as the fuzzer's buffer is: a reader that runs past the given bytes is caught.
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    DiscoverUdpPackage package;
    if (parseDiscoverUdpPackage(input, &package)) {
        FindDiscoverServiceInfo info;
        readDiscoverJson(package.data, &info, 0);
    }
    FindDiscoverServiceInfo direct;
    readDiscoverJson(input, &direct, 1);

    const QStringList lines = ssdpMessageLines(input);
    for (int kind = 0; kind < 3; ++kind)
        ssdpIsMessageKind(lines, kind);
    ssdpMatchNts(lines, QStringLiteral("\"ssdp:alive\""));
    ssdpMatchTarget(lines, QStringLiteral("nf"), QStringLiteral("ST: urn:"));
    ssdpMatchTarget(lines, QStringLiteral("nf"), QStringLiteral("NT: "));
    QString name;
    ssdpHostPort(lines, QStringLiteral("NT: "), &name);
    FindDiscoverServiceInfo report;
    ssdpReadServiceInfo(lines, 0, &report);
    return 0;
}
