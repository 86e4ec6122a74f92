#pragma once

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ServerSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>

#include <memory>

// Two connected library sockets on loopback: one outgoing, one accepted by a listener on port 0.
struct LoopbackPair
{
    ~LoopbackPair()
    {
        accepted.reset();
        outgoing.reset();
        server.reset();
        context.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    bool open()
    {
        server = Nearfield::createServerSocket();
        if (!server->create() || !server->listen(QString(), 0))
            return false;
        QObject::connect(server.get(), &Nearfield::ServerSocket::sigNewClientConnect, context.get(),
                         [this](std::shared_ptr<Nearfield::ClientSocket> client) { accepted = client; });
        outgoing = Nearfield::createClientSocket(Nearfield::ClientSocket::kTcp);
        if (!outgoing->init(QStringLiteral("127.0.0.1"), server->serverPort()))
            return false;
        outgoing->connectToHost();
        QElapsedTimer timer;
        timer.start();
        while ((!accepted || !outgoing->isConnected()) && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return accepted && outgoing->isConnected();
    }

    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    std::shared_ptr<Nearfield::ServerSocket> server;
    std::shared_ptr<Nearfield::ClientSocket> outgoing;
    std::shared_ptr<Nearfield::ClientSocket> accepted;
};
