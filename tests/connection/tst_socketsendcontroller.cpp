#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/SocketSendController.h"
#include "nearfield/core/NearfieldThread_p.h"

#include "LoopbackPair.h"
#include "LogCapture.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <deque>
#include <mutex>

using namespace Nearfield;

namespace {

// What the controller reported, in order, with the log lines it wrote in between.
QStringList s_events;
std::mutex s_eventsMutex;

void record(const QString &event)
{
    std::lock_guard<std::mutex> lock(s_eventsMutex);
    s_events.append(event);
}

// A socket that accepts writes as scripted and reports written bytes only when told.
class ScriptedSocket : public ClientSocket
{
public:
    ScriptedSocket()
        : ClientSocket(kTcp)
    {
    }
    qint64 write(const QByteArray &data) override
    {
        if (answers.empty())
            return data.size();
        const qint64 answer = answers.front();
        answers.pop_front();
        return answer;
    }
    qint64 read(QByteArray &, qint64) override { return 0; }
    qint64 readAll(QByteArray &) override { return 0; }
    qint64 bytesAvailable() const override { return 0; }
    void connectToHost() override {}
    void disconnectFromHost() override {}
    bool isConnected() const override { return true; }
    QString localAddress() const override { return QString(); }
    quint16 localPort() const override { return 0; }
    QString peerAddress() const override { return QString(); }
    quint16 peerPort() const override { return 0; }
    void setKeepAlive(int) override {}
    bool init(const QString &, quint16) override { return true; }

    // Answers of the next writes; a write without one takes every byte.
    std::deque<qint64> answers;
};

void attach(SocketSendController *controller, QObject *context)
{
    QObject::connect(controller, &SocketSendController::sendTaskData, context,
                     [](qlonglong id) { record(QStringLiteral("data %1").arg(id)); });
    QObject::connect(controller, &SocketSendController::sendTaskDataFinish, context,
                     [](qlonglong id) { record(QStringLiteral("finish %1").arg(id)); });
    QObject::connect(controller, &SocketSendController::sendTaskDataFailed, context,
                     [](qlonglong id) { record(QStringLiteral("failed %1").arg(id)); });
}

QStringList events()
{
    std::lock_guard<std::mutex> lock(s_eventsMutex);
    return s_events;
}

} // namespace

class tst_SocketSendController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void byteAccounting_data();
    void byteAccounting();
    void framesOverLoopback();
    void writeFailureReported();
    void frameAfterSocketGone();
    void lastReferenceOnSendThread();

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_SocketSendController::initTestCase()
{
    // The sender's log lines join the recorded events, in the order they happened.
    m_log = std::make_unique<LogCapture>([](const char *category, const QString &message) {
        if (category && QByteArray(category) == "meridel_nearfield"
            && message.startsWith(QStringLiteral("Nearfield::SocketSendController::")))
            record(QStringLiteral("log ") + message.section(QLatin1Char(' '), 1));
    });
}

void tst_SocketSendController::init()
{
    std::lock_guard<std::mutex> lock(s_eventsMutex);
    s_events.clear();
}

void tst_SocketSendController::byteAccounting_data()
{
    // Frames are task ids 1, 2, ... with these sizes; a write answer below the size is a refusal.
    QTest::addColumn<QList<int>>("frameSizes");
    QTest::addColumn<QList<qint64>>("writeAnswers");
    QTest::addColumn<QList<qint64>>("reports");
    // "-" marks the end of each report of written bytes.
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("three frames, one report")
        << QList<int>{100, 50, 30} << QList<qint64>{} << QList<qint64>{180}
        << QStringList{"data 1", "data 2", "data 3", "finish 1", "finish 2", "finish 3", "-"};
    QTest::newRow("one frame, two reports")
        << QList<int>{100} << QList<qint64>{} << QList<qint64>{60, 40}
        << QStringList{"data 1", "-", "finish 1", "-"};
    QTest::newRow("report beyond the queue")
        << QList<int>{100} << QList<qint64>{} << QList<qint64>{120}
        << QStringList{"data 1", "finish 1", "log tasksizequeue is empty", "-"};
    QTest::newRow("report with nothing queued")
        << QList<int>{} << QList<qint64>{} << QList<qint64>{10}
        << QStringList{"log tasksizequeue is empty", "-"};
    QTest::newRow("refused write")
        << QList<int>{100, 50} << QList<qint64>{-1} << QList<qint64>{50}
        << QStringList{"log write failed, taskId = 1 size = 100 written = -1", "failed 1", "data 2", "finish 2", "-"};
    // The written part still travels, so its bytes are counted, but the frame never finishes.
    QTest::newRow("partly written")
        << QList<int>{100, 50} << QList<qint64>{40} << QList<qint64>{90}
        << QStringList{"log write failed, taskId = 1 size = 100 written = 40", "failed 1", "data 2", "finish 2", "-"};
}

void tst_SocketSendController::byteAccounting()
{
    QFETCH(QList<int>, frameSizes);
    QFETCH(QList<qint64>, writeAnswers);
    QFETCH(QList<qint64>, reports);
    QFETCH(QStringList, expected);

    auto socket = std::make_shared<ScriptedSocket>();
    socket->answers.assign(writeAnswers.begin(), writeAnswers.end());
    std::shared_ptr<SocketSendController> controller = SocketSendController::create(socket);
    QObject context;
    attach(controller.get(), &context);
    controller->init();

    for (int i = 0; i < frameSizes.size(); ++i)
        controller->send(i + 1, QByteArray(frameSizes.at(i), 'f'));
    for (qint64 report : reports) {
        Q_EMIT socket->byteWritten(report);
        record(QStringLiteral("-"));
    }
    QCOMPARE(events(), expected);
}

void tst_SocketSendController::framesOverLoopback()
{
    LoopbackPair pair;
    QVERIFY(pair.open());
    std::shared_ptr<SocketSendController> controller = SocketSendController::create(pair.outgoing);
    attach(controller.get(), pair.context.get());
    QThread *writtenOn = nullptr;
    QObject::connect(controller.get(), &SocketSendController::sendTaskData, pair.context.get(),
                     [&writtenOn] { writtenOn = QThread::currentThread(); }, Qt::DirectConnection);
    controller->init();
    QByteArray received;
    QObject::connect(pair.accepted.get(), &ClientSocket::readyRead, pair.context.get(), [&] {
        QByteArray chunk(int(pair.accepted->bytesAvailable()), Qt::Uninitialized);
        chunk.resize(int(pair.accepted->read(chunk, chunk.size())));
        received += chunk;
    });

    // Packed on a worker, as the send queue does.
    const QList<QByteArray> frames{QByteArray(100, 'a'), QByteArray(50, 'b'), QByteArray(300000, 'c')};
    std::shared_ptr<NearfieldThread> worker = NearfieldThread::create();
    QVERIFY(worker);
    for (int i = 0; i < frames.size(); ++i)
        worker->postTask([controller, frames, i] { controller->send(i + 1, frames.at(i)); });

    QTRY_COMPARE(events().size(), 6);
    QCOMPARE(events().filter(QStringLiteral("finish")), (QStringList{"finish 1", "finish 2", "finish 3"}));
    QCOMPARE(events().filter(QStringLiteral("data")), (QStringList{"data 1", "data 2", "data 3"}));
    QCOMPARE(writtenOn, QThread::currentThread());
    QTRY_COMPARE(received.size(), frames.at(0).size() + frames.at(1).size() + frames.at(2).size());
    QCOMPARE(received, frames.at(0) + frames.at(1) + frames.at(2));
    worker->stop();
    worker->waitForEnd();
}

void tst_SocketSendController::writeFailureReported()
{
    // A write the socket refuses used to leave the in-flight package waiting for ever.
    LoopbackPair pair;
    QVERIFY(pair.open());
    std::shared_ptr<SocketSendController> controller = SocketSendController::create(pair.outgoing);
    attach(controller.get(), pair.context.get());
    controller->init();
    pair.outgoing->abort();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("device not open")));
    controller->send(21, QByteArray(64, 'w'));
    QTRY_VERIFY(events().contains(QStringLiteral("failed 21")));
    QTest::qWait(50);
    QCOMPARE(events().filter(QRegularExpression(QStringLiteral("^(data|finish|failed)"))),
             QStringList{QStringLiteral("failed 21")});
}

void tst_SocketSendController::frameAfterSocketGone()
{
    auto socket = std::make_shared<ScriptedSocket>();
    std::shared_ptr<SocketSendController> controller = SocketSendController::create(socket);
    QObject context;
    attach(controller.get(), &context);
    controller->init();
    socket.reset();

    controller->send(22, QByteArray(30, 'g'));
    QCOMPARE(events(), (QStringList{"log socket is null", "failed 22"}));
}

void tst_SocketSendController::lastReferenceOnSendThread()
{
    // When the send thread lets go last, the controller must still die on its own thread.
    auto socket = std::make_shared<ScriptedSocket>();
    std::shared_ptr<SocketSendController> controller = SocketSendController::create(socket);
    QThread *destroyedOn = nullptr;
    QObject::connect(controller.get(), &QObject::destroyed, controller.get(),
                     [&destroyedOn] { destroyedOn = QThread::currentThread(); }, Qt::DirectConnection);
    controller->init();

    std::shared_ptr<NearfieldThread> worker = NearfieldThread::create();
    QVERIFY(worker);
    QSemaphore released;
    worker->postTask([held = std::move(controller), &released]() mutable {
        held->send(23, QByteArray(10, 's'));
        held.reset();
        released.release();
    });
    QVERIFY(released.tryAcquire(1, 5000));
    worker->stop();
    worker->waitForEnd();
    QTRY_VERIFY(destroyedOn);
    QCOMPARE(destroyedOn, QThread::currentThread());
}

QTEST_GUILESS_MAIN(tst_SocketSendController)
#include "tst_socketsendcontroller.moc"
