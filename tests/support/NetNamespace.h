#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A network namespace of the test's own, held by a process ("unshare -n sleep") and entered
// with nsenter; it goes, with every interface in it, when the holder ends. Needs root and the
// tools ip, unshare and nsenter.
class NetNamespace
{
public:
    NetNamespace() = default;
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    // Why namespaces cannot be made here, or empty when they can.
    static QString unavailableReason();

    bool create(QString *error);
    QString holderPid() const { return QString::number(m_holder.processId()); }
    // Put in front of a command to run it inside.
    QStringList enterPrefix() const;
    // Runs command inside and waits for it; false (with its output) unless it exits with 0.
    bool run(const QStringList &command, QString *error) const;

    // Joins a and b by a veth pair made inside a, so the namespace the test runs in is never
    // touched; each end gets its address (a /24) and comes up with its loopback.
    // A namespace joined twice needs a second pair of names (prefix, e.g. "nfvethb").
    static bool join(NetNamespace &a, const QString &addressA, NetNamespace &b, const QString &addressB,
                     QString *error, const QString &prefix = QStringLiteral("nfveth"));

private:
    QProcess m_holder;
};

// Two namespaces of the test's own joined by one veth pair (nfveth0 in first, nfveth1 in
// second), for tests that run the example host on both sides.
struct NetNamespacePair
{
    // Makes and joins both. Returns why the test cannot run here (no example host, no
    // namespaces), which it skips on; empty otherwise, and then *error is empty unless the
    // join failed.
    QString setUp(const QString &addressFirst, const QString &addressSecond, QString *error);

    NetNamespace first;
    NetNamespace second;
};
