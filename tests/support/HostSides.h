#pragma once

#include "NetNamespace.h"

#include <QString>
#include <QTemporaryDir>

// The two devices of a host test: a namespace each, joined by one veth pair (nfveth0 in first,
// nfveth1 in second), and the home folder every host process of the test is given.
class HostSides
{
public:
    // Makes and joins both namespaces. Returns why the test cannot run here, which it skips on;
    // empty otherwise, and then *error is empty unless something failed.
    QString setUp(const QString &addressFirst, const QString &addressSecond, QString *error);
    // A default route on each side through the pair: discovery's local address lookup and its
    // multicasts take the default route's interface.
    bool addDefaultRoutes(QString *error);

    NetNamespace &first() { return m_pair.first; }
    NetNamespace &second() { return m_pair.second; }
    QString home() const { return m_home.path(); }

private:
    NetNamespacePair m_pair;
    QTemporaryDir m_home;
};

// For initTestCase: sets the sides up, skips where that cannot be done here and fails where it
// went wrong.
#define SET_UP_HOST_SIDES(sides, addressFirst, addressSecond)                                     \
    do {                                                                                          \
        QString setUpError;                                                                       \
        const QString skipReason = (sides).setUp((addressFirst), (addressSecond), &setUpError); \
        if (!skipReason.isEmpty())                                                                \
            QSKIP(qPrintable(skipReason));                                                        \
        QVERIFY2(setUpError.isEmpty(), qPrintable(setUpError));                                   \
    } while (false)
