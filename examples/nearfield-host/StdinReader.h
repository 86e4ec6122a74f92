#pragma once

#include <QByteArray>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <functional>

// Standard input as lines, read without a buffer of the C library's: the settings block at the
// start and the commands after it come from one stream, so whatever the settings reader took
// in beyond its empty line must still reach the commands.
class StdinReader
{
public:
    // A longer line is dropped whole (and said so), so input without newlines cannot grow the
    // buffer without limit.
    static constexpr int kMaxLineBytes = 64 * 1024;

    static StdinReader &instance();

    // Blocks until a whole line or the end of input; false at the end.
    bool readLine(QString *line);
    // From now on delivers each line from the event loop of context, which must outlive the
    // watching (those already read first); onEnd runs once at the end of input.
    void watch(QObject *context, std::function<void(const QString &line)> onLine, std::function<void()> onEnd);

private:
    StdinReader() = default;
    // One read(2); false at the end of input or on an error.
    bool fill();
    bool takeLine(QString *line);
    void onReadable();

    QByteArray m_buffer;
    bool m_ended = false;
    bool m_skippingLongLine = false;
    QPointer<QSocketNotifier> m_notifier;
    std::function<void(const QString &)> m_onLine;
    std::function<void()> m_onEnd;
};
