// bench-file-transfer: files sent with the library between two processes on loopback, beside a
// raw TCP copy of the same bytes in the same run (a small copier: one read and one write loop
// each side, TCP_NODELAY). The cases: many small files, a hundred medium ones, one of 16 MiB and
// one large file, each in clear and enciphered; both processes report their peak resident set
// above idle for each.
//
//   bench-file-transfer [--size BYTES] [--mid-size BYTES] [--small-count N] [--small-size BYTES]
//                       [--medium-count N] [--medium-size BYTES] [--parallel N] [--rounds N]
//                       [--dir DIR] [--cipher clear|enciphered|both] [--library-only]
//
// The files live in a directory of their own under DIR (by default /dev/shm where it can be
// written, so the disk does not set the pace) and are removed at the end. The process starts a
// copy of itself as the receiver (--peer), which listens with a manager and a raw copier on a
// thread of its own, and answers "reset" and "stat" on its standard input.

#include <nearfield/core/NearFieldManager>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PosixLoopback.h"

#include <fcntl.h>
#include <sys/resource.h>

using namespace Nearfield;
using PosixLoopback::readAll;
using PosixLoopback::writeAll;

namespace {

// Bounds the receiver's start, each wait for one of its answers and the library's connect;
// connectTo allows itself twice as long as a fallback.
constexpr int kStartTimeoutMs = 10000;
// The copier moves what the library moves per block.
constexpr size_t kCopyChunk = 512000;
// Ends a batch of the raw copier: the receiver answers one byte once it has closed its files.
constexpr quint64 kEndOfBatch = ~quint64(0);
// The bench's own two entries travel with the library's settings; runPeer takes them out of the
// map before it gives the rest to the manager.
const QString kDirKey = QStringLiteral("BenchDownloadDir");
const QString kRawDirKey = QStringLiteral("BenchRawDir");

// Both processes print through this one stream. The receiver's answers must end in Qt::endl, whose
// flush pushes them into the pipe the parent is waiting on.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString randomText(int length, const char *alphabet)
{
    const int size = int(std::strlen(alphabet));
    QString text;
    text.reserve(length);
    for (int i = 0; i < length; ++i)
        text.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(size)]));
    return text;
}

// A kB figure of /proc/self/status ("VmHWM", "VmRSS"); -1 when it cannot be read.
qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // From a line like "VmHWM:   123456 kB" the part after the colon is trimmed and its first
    // word, 123456, is the result. The colon in the prefix keeps a longer field name from
    // matching.
    const QByteArray prefix = QByteArray(field) + ':';
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A running total since the process began, so callers take the difference of two readings.
qint64 minorFaults()
{
    rusage usage{};
    return ::getrusage(RUSAGE_SELF, &usage) == 0 ? qint64(usage.ru_minflt) : -1;
}

// Linux: 5 resets the peak resident set to the present one.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// The receiver's half of the raw copier: per file an 8-byte length and the bytes, written to a
// new file (raw-1, raw-2... on each connection); the end of a batch is answered with one byte.
void receiveRaw(int fd, const QByteArray &dir)
{
    std::vector<char> buffer(kCopyChunk);
    for (quint64 count = 1;; ++count) {
        quint64 length = 0;
        // The normal way out: the sender closes its connection between files, and Server then
        // closes this end.
        if (!readAll(fd, reinterpret_cast<char *>(&length), sizeof length))
            return;
        if (length == kEndOfBatch) {
            const char done = 1;
            if (!writeAll(fd, &done, 1))
                return;
            // The loop's increment turns this into 1, so the next batch starts again at raw-1.
            count = 0;
            continue;
        }
        const QByteArray path = dir + "/raw-" + QByteArray::number(count);
        const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0)
            return;
        bool ok = true;
        for (quint64 left = length; ok && left > 0;) {
            // Asks for no more than the rest of this file, or the next file's length would end up
            // in this one. For a 4,096-byte file that is 4,096, not the whole buffer.
            const ssize_t n = ::read(fd, buffer.data(), size_t(std::min<quint64>(left, buffer.size())));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0 && writeAll(file, buffer.data(), size_t(n));
            left -= ok ? quint64(n) : 0;
        }
        ::close(file);
        // In mid-file there is no telling where the next length starts, so the connection is given
        // up.
        if (!ok)
            return;
    }
}

// The sender's half of the raw copier, over one connection with TCP_NODELAY.
class RawSender
{
public:
    ~RawSender()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connectTo(quint16 port)
    {
        m_fd = PosixLoopback::connectTo(port);
        return m_fd >= 0;
    }

    // After false the stream may stand in the middle of a file, so the connection must not be used
    // for another one; sendRaw drops it.
    bool sendFile(const QString &path)
    {
        const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        if (file < 0)
            return false;
        // The receiver counts on exactly this many bytes. A file that turns out shorter makes the
        // call fail; bytes added later are not sent.
        const quint64 length = quint64(QFileInfo(path).size());
        bool ok = writeAll(m_fd, reinterpret_cast<const char *>(&length), sizeof length);
        for (quint64 left = length; ok && left > 0;) {
            const ssize_t n = ::read(file, m_buffer.data(), size_t(std::min<quint64>(left, m_buffer.size())));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0 && writeAll(m_fd, m_buffer.data(), size_t(n));
            left -= ok ? quint64(n) : 0;
        }
        ::close(file);
        return ok;
    }

    // Waits for the receiver's byte, so the time sendRaw takes includes writing and closing the
    // files there, not just filling the socket buffers.
    bool endBatch()
    {
        char done = 0;
        return writeAll(m_fd, reinterpret_cast<const char *>(&kEndOfBatch), sizeof kEndOfBatch)
            && readAll(m_fd, &done, 1) && done == 1;
    }

private:
    int m_fd = -1;
    std::vector<char> m_buffer = std::vector<char>(kCopyChunk);
};

// The receiver: a manager that takes every file into its download directory, the raw copier,
// and the commands "reset" (forget the peak so far) and "stat" on standard input.
int runPeer()
{
    QMap<QString, QVariant> settings;
    {
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            return 1;
        for (QByteArray line = input.readLine().trimmed(); !line.isEmpty(); line = input.readLine().trimmed()) {
            const int equals = line.indexOf('=');
            if (equals > 0)
                settings.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
    }
    const QString downloads = settings.take(kDirKey).toString();
    const QByteArray rawDir = QFile::encodeName(settings.take(kRawDirKey).toString());
    PosixLoopback::Server raw([rawDir](int fd) { receiveRaw(fd, rawDir); });

    NearFieldManager manager;
    manager.init(settings);
    manager.setDownloadPath(downloads);
    const quint16 port = manager.startService(0);
    const quint16 rawPort = raw.listen();
    if (port == 0 || rawPort == 0) {
        out() << "peer failed" << Qt::endl;
        return 1;
    }

    QSet<qint64> active;
    int maxActive = 0;
    int failed = 0;
    qint64 faultsAtReset = minorFaults();
    // Growth is counted from the idle receiver, before its first transfer.
    const qint64 baselineKb = statusKb("VmRSS");
    QObject::connect(&manager, &NearFieldManager::reciveFileStateChange, &manager,
                     [&](const FileTransferReply &reply) {
                         const int status = reply.getTransferFileStatus();
                         if (status == FileRequestSent)
                             active.insert(reply.getTaskId());
                         else if (status == FileFinished || status == FileFailed)
                             active.remove(reply.getTaskId());
                         failed += status == FileFailed ? 1 : 0;
                         maxActive = std::max(maxActive, int(active.size()));
                     });

    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&commands, &QSocketNotifier::activated, &manager, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            QCoreApplication::exit(0);
            return;
        }
        pending.append(chunk, int(n));
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == "reset") {
                const bool cleared = resetPeak();
                maxActive = 0;
                failed = 0;
                faultsAtReset = minorFaults();
                out() << "ok " << (cleared ? 1 : 0) << Qt::endl;
            } else if (command == "stat") {
                out() << "stat " << statusKb("VmHWM") << ' ' << baselineKb << ' ' << maxActive << ' ' << failed
                      << ' ' << minorFaults() - faultsAtReset << Qt::endl;
            } else if (command == "quit") {
                QCoreApplication::exit(0);
            }
        }
    });
    out() << "ports " << port << ' ' << rawPort << Qt::endl;
    const int result = QCoreApplication::exec();
    manager.unInit();
    return result;
}

// The parent's handle on the receiving process. Once the settings are through, it talks over the
// child's standard input and output in strict turns, one line out and one line back, so an answer
// belongs to the last command.
class Peer
{
public:
    bool start(const QMap<QString, QVariant> &settings)
    {
        // Error messages of the child go straight to the parent's own error output; standard
        // output stays free for the answers.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peer")});
        if (!m_process.waitForStarted(kStartTimeoutMs))
            return false;
        // One key=value per line and an empty line at the end, as runPeer reads them; a value must
        // therefore hold no line break.
        for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
            m_process.write(QStringLiteral("%1=%2\n").arg(it.key(), it.value().toString()).toUtf8());
        m_process.write("\n");
        const QStringList ports = line();
        if (ports.size() != 3 || ports.at(0) != QLatin1String("ports"))
            return false;
        port = quint16(ports.at(1).toUInt());
        rawPort = quint16(ports.at(2).toUInt());
        return port != 0 && rawPort != 0;
    }
    // Asks first, kills after five seconds, and waits again so that the process has a chance to
    // end before the QProcess goes.
    ~Peer()
    {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

    bool reset() { return command("reset").value(0) == QLatin1String("ok"); }

    struct Stat
    {
        qint64 peakKb = -1;
        qint64 baselineKb = -1;
        int maxActive = 0;
        int failed = 0;
        qint64 faults = -1;
    };
    Stat stat()
    {
        const QStringList words = command("stat");
        Stat result;
        // Anything but six words, such as the empty line of a timeout, leaves the defaults;
        // rssText shows a peak of -1 as unknown.
        if (words.size() == 6 && words.at(0) == QLatin1String("stat"))
            result = {words.at(1).toLongLong(), words.at(2).toLongLong(), words.at(3).toInt(), words.at(4).toInt(),
                      words.at(5).toLongLong()};
        return result;
    }

    quint16 port = 0;
    quint16 rawPort = 0;

private:
    QStringList command(const char *text)
    {
        m_process.write(QByteArray(text) + '\n');
        return line();
    }
    QStringList line()
    {
        QElapsedTimer timer;
        timer.start();
        // Blocks without running the event loop, so it fits between transfers, not during one. On
        // a timeout the result holds whatever has come, or one empty word, which the callers
        // reject.
        while (!m_process.canReadLine() && timer.elapsed() < kStartTimeoutMs)
            m_process.waitForReadyRead(100);
        return QString::fromUtf8(m_process.readLine()).trimmed().split(QLatin1Char(' '));
    }

    QProcess m_process;
};

// Bytes that do not compress and differ from file to file.
bool writePattern(const QString &path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<quint64> words(kCopyChunk / sizeof(quint64));
    // The + 1 keeps seed 0 from giving a state of 0, which the shifts and XORs below would never
    // leave. main passes a different seed for each file.
    quint64 state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (qint64 left = size; left > 0;) {
        for (quint64 &word : words) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The buffer is filled whole each time, but only the rest is written: 1,200,000 bytes take
        // 512,000, 512,000 and 176,000, a small file of 4,096 a single short write.
        const qint64 n = std::min<qint64>(left, qint64(kCopyChunk));
        if (file.write(reinterpret_cast<const char *>(words.data()), n) != n)
            return false;
        left -= n;
    }
    return true;
}

bool sameContent(const QString &a, const QString &b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) || first.size() != second.size())
        return false;
    constexpr qint64 chunk = 4 * 1024 * 1024;
    while (!first.atEnd()) {
        if (first.read(chunk) != second.read(chunk))
            return false;
    }
    return true;
}

double mibPerSecond(qint64 bytes, qint64 nsecs)
{
    return nsecs > 0 ? double(bytes) / (1024.0 * 1024.0) / (double(nsecs) / 1e9) : 0.0;
}

// Sends the files with the library, at most parallel of them at once, and returns the time
// from the first sendFile to the last file's status 8; -1 when a file failed or time ran out.
qint64 sendWithLibrary(NearFieldManager &manager, const Device &peer, const QStringList &paths, int parallel,
                       bool encrypt, qint64 timeoutMs)
{
    // paths must not be empty: finished is compared only when a file ends, so an empty list would
    // wait for the time limit. main skips the small phase when it has no small files.
    QEventLoop loop;
    QSet<qint64> running;
    int next = 0;
    int finished = 0;
    bool failed = false;
    // Tops the running files up to parallel: with 16 allowed and 1,000 to send, 16 start at first
    // and then one for each that ends.
    const auto startNext = [&] {
        while (next < paths.size() && running.size() < parallel) {
            FileData data;
            data.setFilePath(paths.at(next++));
            data.setIsSender(true);
            data.setEncrypt(encrypt);
            running.insert(manager.sendFile(data, {peer}));
        }
    };
    const QMetaObject::Connection connection = QObject::connect(
        &manager, &NearFieldManager::sendFileStateChange, &loop, [&](const FileTransferReply &reply) {
            const int status = reply.getTransferFileStatus();
            // Passes over other tasks and the states in between. A task leaves the set at its
            // first final state, so a repeated one is not counted again.
            if (!running.contains(reply.getTaskId()) || (status != FileFinished && status != FileFailed))
                return;
            running.remove(reply.getTaskId());
            if (status == FileFailed || reply.getFileResult() != FileSuccess) {
                out() << "a file ended with status " << status << " result " << int(reply.getFileResult())
                      << Qt::endl;
                failed = true;
                loop.exit(1);
                return;
            }
            if (++finished == paths.size()) {
                loop.exit(0);
                return;
            }
            startNext();
        });
    // Tied to the loop object, so the timer is dropped when this function returns before it fires.
    QTimer::singleShot(timeoutMs, &loop, [&] {
        out() << "time ran out after " << finished << " of " << paths.size() << " files" << Qt::endl;
        failed = true;
        loop.exit(1);
    });
    QElapsedTimer timer;
    timer.start();
    // A reply may come from inside sendFile; the loop is entered only after the first batch.
    QTimer::singleShot(0, &loop, startNext);
    // startNext runs from a zero timer inside this loop, so an exit() called during the first
    // batch takes effect; called before exec() it would be lost.
    loop.exec();
    const qint64 elapsed = timer.nsecsElapsed();
    QObject::disconnect(connection);
    return failed ? -1 : elapsed;
}

// Opens a connection of its own for each batch and starts the clock only once it stands; the
// library's connection is also made before its files are timed.
qint64 sendRaw(quint16 port, const QStringList &paths)
{
    RawSender raw;
    if (!raw.connectTo(port))
        return -1;
    QElapsedTimer timer;
    timer.start();
    for (const QString &path : paths) {
        if (!raw.sendFile(path))
            return -1;
    }
    return raw.endBatch() ? timer.nsecsElapsed() : -1;
}

bool connectTo(NearFieldManager &manager, const Device &peer)
{
    QEventLoop loop;
    bool reached = false;
    manager.connectToHostEx({DeviceEx{peer, 3}}, kStartTimeoutMs,
                            [&](qint64, const std::vector<std::pair<Device, quint16>> &devices) {
                                // One device was asked for, so the first entry is the answer; an
                                // empty list or a 0 beside the device counts as not reached.
                                reached = !devices.empty() && devices.front().second != 0;
                                loop.exit(0);
                            });
    QTimer::singleShot(2 * kStartTimeoutMs, &loop, [&] { loop.exit(1); });
    loop.exec();
    return reached;
}

// Takes plain files at the top level and keeps the directory, so the next round can use the same
// names again.
void removeFiles(const QString &dir)
{
    QDir directory(dir);
    for (const QString &name : directory.entryList(QDir::Files))
        directory.remove(name);
}

struct Phase
{
    qint64 libraryNs = -1;
    qint64 rawNs = -1;
    qint64 senderPeakKb = -1;
    qint64 senderFaults = -1;
    Peer::Stat stat;
};

QString mib(qint64 kb)
{
    return QString::number(double(kb) / 1024.0, 'f', 1);
}

QString memoryText(const Phase &phase, qint64 senderIdleKb)
{
    const Peer::Stat &stat = phase.stat;
    if (stat.peakKb < 0)
        return QStringLiteral("peak RSS unknown");
    const qint64 grown = std::max<qint64>(0, stat.peakKb - stat.baselineKb);
    const qint64 senderGrown = std::max<qint64>(0, phase.senderPeakKb - senderIdleKb);
    return QStringLiteral("peak above idle: receiver %1 MiB (%2 active at most, %3 MiB each), sender %4 MiB; "
                          "minor faults: receiver %5, sender %6")
        .arg(mib(grown))
        .arg(stat.maxActive)
        .arg(double(grown) / 1024.0 / std::max(1, stat.maxActive), 0, 'f', 2)
        .arg(mib(senderGrown))
        .arg(stat.faults)
        .arg(phase.senderFaults);
}

// One row of the bench: files sent at most parallel at once through the library, then the
// same bytes through the raw copier.
struct Case
{
    QString name;
    QStringList paths;
    int parallel = 1;
    qint64 bytes = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A bench measures the library, not the terminal: the library's info lines are off.
    QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false\nmeridel_discover.info=false"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Files through the library against a raw TCP copy, on loopback."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("size"), QStringLiteral("Bytes of the large file."), QStringLiteral("BYTES"),
                      QString::number(qint64(1) << 30)});
    parser.addOption({QStringLiteral("mid-size"), QStringLiteral("Bytes of the middle-sized file (0: none)."),
                      QStringLiteral("BYTES"), QString::number(qint64(16) << 20)});
    parser.addOption({QStringLiteral("small-count"), QStringLiteral("Number of small files."), QStringLiteral("N"),
                      QStringLiteral("1000")});
    parser.addOption({QStringLiteral("small-size"), QStringLiteral("Bytes of each small file."),
                      QStringLiteral("BYTES"), QStringLiteral("4096")});
    parser.addOption({QStringLiteral("medium-count"), QStringLiteral("Number of medium files."), QStringLiteral("N"),
                      QStringLiteral("100")});
    parser.addOption({QStringLiteral("medium-size"), QStringLiteral("Bytes of each medium file."),
                      QStringLiteral("BYTES"), QString::number(qint64(1) << 20)});
    parser.addOption({QStringLiteral("parallel"), QStringLiteral("Files of a batch the library sends at once."),
                      QStringLiteral("N"), QStringLiteral("16")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Times each case runs."), QStringLiteral("N"),
                      QStringLiteral("1")});
    parser.addOption({QStringLiteral("dir"), QStringLiteral("Where the files are made (default /dev/shm)."),
                      QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("cipher"), QStringLiteral("Blocks in clear, enciphered or both (default)."),
                      QStringLiteral("clear|enciphered|both"), QStringLiteral("both")});
    parser.addOption({QStringLiteral("encrypt"), QStringLiteral("Only enciphered blocks (--cipher enciphered).")});
    parser.addOption({QStringLiteral("library-only"),
                      QStringLiteral("Neither the raw copies nor the checks of the copies, for a profiler.")});
    parser.addOption({QStringLiteral("peer"), QStringLiteral("Run as the receiver (started by the bench itself).")});
    parser.process(app);
    if (parser.isSet(QStringLiteral("peer")))
        return runPeer();

    const qint64 size = std::max<qint64>(1, parser.value(QStringLiteral("size")).toLongLong());
    const qint64 midSize = std::max<qint64>(0, parser.value(QStringLiteral("mid-size")).toLongLong());
    const int smallCount = std::max(0, parser.value(QStringLiteral("small-count")).toInt());
    const qint64 smallSize = std::max<qint64>(1, parser.value(QStringLiteral("small-size")).toLongLong());
    const int mediumCount = std::max(0, parser.value(QStringLiteral("medium-count")).toInt());
    const qint64 mediumSize = std::max<qint64>(1, parser.value(QStringLiteral("medium-size")).toLongLong());
    const int parallel = std::max(1, parser.value(QStringLiteral("parallel")).toInt());
    const int rounds = std::max(1, parser.value(QStringLiteral("rounds")).toInt());
    const QString cipher = parser.isSet(QStringLiteral("encrypt")) ? QStringLiteral("enciphered")
                                                                   : parser.value(QStringLiteral("cipher"));
    QList<bool> ciphers;
    if (cipher == QLatin1String("clear") || cipher == QLatin1String("both"))
        ciphers.append(false);
    if (cipher == QLatin1String("enciphered") || cipher == QLatin1String("both"))
        ciphers.append(true);
    if (ciphers.isEmpty()) {
        out() << "--cipher takes clear, enciphered or both" << Qt::endl;
        return 2;
    }
    const bool libraryOnly = parser.isSet(QStringLiteral("library-only"));
    QString base = parser.value(QStringLiteral("dir"));
    if (base.isEmpty())
        base = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();

    QTemporaryDir work(base + QStringLiteral("/nearfield-bench-XXXXXX"));
    if (!work.isValid()) {
        out() << "cannot make a directory under " << base << Qt::endl;
        return 1;
    }
    const QString downloads = work.filePath(QStringLiteral("receive"));
    const QString rawDir = work.filePath(QStringLiteral("raw"));
    QDir().mkpath(downloads);
    QDir().mkpath(rawDir);

    // The small files first, so what the large ones leave with the allocator does not count
    // towards them.
    QList<Case> cases;
    quint64 seed = 1;
    bool made = true;
    const auto addCase = [&](const QString &name, int count, qint64 bytes, int atOnce) {
        if (count <= 0 || bytes <= 0)
            return;
        const QString dir = work.filePath(QStringLiteral("send-%1").arg(cases.size()));
        QDir().mkpath(dir);
        Case row{name, {}, std::min(atOnce, count), qint64(count) * bytes};
        for (int i = 0; made && i < count; ++i) {
            row.paths.append(QStringLiteral("%1/file-%2.bin").arg(dir).arg(i, 4, 10, QLatin1Char('0')));
            made = writePattern(row.paths.last(), bytes, seed++);
        }
        cases.append(row);
    };
    addCase(QStringLiteral("%1 x %2 B").arg(smallCount).arg(smallSize), smallCount, smallSize, parallel);
    addCase(QStringLiteral("%1 x %2 B").arg(mediumCount).arg(mediumSize), mediumCount, mediumSize, parallel);
    addCase(QStringLiteral("1 x %1 B").arg(midSize), 1, midSize, 1);
    addCase(QStringLiteral("1 x %1 B").arg(size), 1, size, 1);
    if (!made) {
        out() << "cannot write the files under " << work.path() << Qt::endl;
        return 1;
    }

    QMap<QString, QVariant> settings;
    settings.insert(QStringLiteral("LocalAuthToken"), randomText(16, "0123456789abcdefghijklmnopqrstuvwxyz"));
    settings.insert(QStringLiteral("LocalAuthSecretKey"), randomText(32, "0123456789abcdefghijklmnopqrstuvwxyz"));
    settings.insert(QStringLiteral("ResumeFileKey"), randomText(32, "0123456789abcdef"));
    QMap<QString, QVariant> peerSettings = settings;
    peerSettings.insert(QStringLiteral("ResumeFileKey"), randomText(32, "0123456789abcdef"));
    peerSettings.insert(kDirKey, downloads);
    peerSettings.insert(kRawDirKey, rawDir);

    Peer peer;
    if (!peer.start(peerSettings)) {
        out() << "the receiver did not start" << Qt::endl;
        return 1;
    }
    NearFieldManager manager;
    manager.init(settings);
    manager.setDownloadPath(work.filePath(QStringLiteral("sender-downloads")));
    const Device device{QStringLiteral("peer"), QStringLiteral("127.0.0.1"), {peer.port}};
    if (!connectTo(manager, device)) {
        out() << "could not connect to the receiver" << Qt::endl;
        return 1;
    }
    // The sender's growth is counted from here, connected and idle.
    const qint64 senderIdleKb = statusKb("VmRSS");

    out() << "files under " << work.path() << ", two processes on loopback; speed ratio = library MiB/s / raw "
          << "copy MiB/s, time ratio = library time / raw copy time" << Qt::endl;
    const auto runCase = [&](const Case &row, bool encrypt, int round) {
        // At 1 MiB/s a case would still end within this bound; slower is broken, not slow.
        const qint64 timeoutMs = std::max<qint64>(60000, row.bytes / 1024);
        Phase phase;
        peer.reset();
        resetPeak();
        const qint64 faultsBefore = minorFaults();
        phase.libraryNs = sendWithLibrary(manager, device, row.paths, row.parallel, encrypt, timeoutMs);
        phase.senderPeakKb = statusKb("VmHWM");
        phase.senderFaults = minorFaults() - faultsBefore;
        phase.stat = peer.stat();
        bool intact = phase.libraryNs >= 0;
        for (int i = 0; intact && !libraryOnly && i < row.paths.size(); ++i)
            intact = sameContent(row.paths.at(i), downloads + QLatin1Char('/') + QFileInfo(row.paths.at(i)).fileName());
        removeFiles(downloads);
        phase.rawNs = libraryOnly ? phase.libraryNs : sendRaw(peer.rawPort, row.paths);
        bool rawIntact = phase.rawNs >= 0;
        for (int i = 0; rawIntact && !libraryOnly && i < row.paths.size(); ++i)
            rawIntact = sameContent(row.paths.at(i), rawDir + QStringLiteral("/raw-%1").arg(i + 1));
        removeFiles(rawDir);
        if (!intact || !rawIntact || phase.stat.failed > 0) {
            out() << "round " << round << ", " << row.name << ": the files did not arrive intact ("
                  << (intact ? "raw copy" : "library") << ")" << Qt::endl;
            return false;
        }
        out() << QStringLiteral("round %1: %2 %3, %4 at once   library %5 ms %6 MiB/s   raw copy %7 ms %8 MiB/s   "
                                "speed ratio %9   time ratio %10   %11")
                     .arg(round)
                     .arg(row.name, encrypt ? QStringLiteral("enciphered") : QStringLiteral("clear"))
                     .arg(row.parallel)
                     .arg(double(phase.libraryNs) / 1e6, 0, 'f', 1)
                     .arg(mibPerSecond(row.bytes, phase.libraryNs), 0, 'f', 1)
                     .arg(double(phase.rawNs) / 1e6, 0, 'f', 1)
                     .arg(mibPerSecond(row.bytes, phase.rawNs), 0, 'f', 1)
                     .arg(double(phase.rawNs) / double(phase.libraryNs), 0, 'f', 3)
                     .arg(double(phase.libraryNs) / double(phase.rawNs), 0, 'f', 2)
                     .arg(memoryText(phase, senderIdleKb))
              << Qt::endl;
        return true;
    };
    int status = 0;
    for (int round = 1; round <= rounds && status == 0; ++round) {
        for (const Case &row : cases) {
            for (const bool encrypt : ciphers) {
                if (status == 0 && !runCase(row, encrypt, round))
                    status = 1;
            }
        }
    }
    manager.unInit();
    return status;
}
