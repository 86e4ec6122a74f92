// connect and send-message: reach a peer, and send it one message.

#include "HostCommands.h"
#include "HostCommon.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

using namespace Nearfield;

int runConnect(const HostOptions &options, const Device &device, const QString &text, bool sendMessage)
{
    const QString problem = admissionProblem(options);
    if (sendMessage && !problem.isEmpty()) {
        printError(QStringLiteral("nearfield-host: send-message: %1, so the peer cannot admit this host").arg(problem));
        return HostExitUsage;
    }
    if (!problem.isEmpty())
        printLine(QStringLiteral("note: %1: connecting works, a message would be refused").arg(problem));

    NearFieldManager manager;
    if (!initManager(manager, options))
        return HostExitFailed;
    printReplies(manager, QString());
    const bool waitAnswer = options.waitAnswer;
    connectThen(manager, device, verifyTypeFor(options), options.timeoutMs, [&] {
        if (!sendMessage) {
            QCoreApplication::quit();
            return;
        }
        // With --wait-answer the peer's answer must arrive too (a listener with --echo sends one).
        auto acknowledged = std::make_shared<bool>(false);
        auto answered = std::make_shared<bool>(!waitAnswer);
        QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager,
                         [acknowledged, answered](const MessageReply &reply) {
                             if (reply.getResult() == MessageWritten)
                                 return;
                             if (reply.getResult() != MessageAcknowledged) {
                                 QCoreApplication::exit(HostExitFailed);
                                 return;
                             }
                             *acknowledged = true;
                             if (*answered)
                                 QCoreApplication::exit(HostExitOk);
                         });
        QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                         [acknowledged, answered](const MessageReply &) {
                             *answered = true;
                             if (*acknowledged)
                                 QCoreApplication::exit(HostExitOk);
                         });
        MessageData message;
        message.setEncrypt(!options.plain);
        message.setEventData(text);
        manager.sendData(message, {device});
    });
    // A message written and never acknowledged: nothing on the wire says why, and keys that
    // differ are what makes a peer drop what it cannot decipher (and us its answers).
    auto written = std::make_shared<bool>(false);
    QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager, [written](const MessageReply &reply) {
        *written = *written || reply.getResult() == MessageWritten;
    });
    const int runLimitMs = options.timeoutMs * 4;
    QTimer::singleShot(runLimitMs, &manager, [runLimitMs, written] {
        printLine(*written ? QStringLiteral("timed out after %1 ms: the message was written and never acknowledged; most "
                                            "likely the peer cannot read our packages or we cannot read its answer "
                                            "(LocalAuthSecretKey differs from the peer's)")
                                 .arg(runLimitMs)
                           : QStringLiteral("timed out after %1 ms").arg(runLimitMs));
        QCoreApplication::exit(HostExitFailed);
    });
    const int result = QCoreApplication::exec();
    stopManager(manager);
    return result;
}

